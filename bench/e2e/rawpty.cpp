#include "e2e/rawpty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

namespace e2e {

base::Result<RawPty> startOnRawPty(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  RawPty p;
  p.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master) return base::fail(base::pathError("open", "/dev/ptmx", errno));
  if (::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0)
    return base::fail(base::prefix("unlockpt", base::Error::sys(errno)));
  char name[128];
  if (::ptsname_r(p.master.get(), name, sizeof name) != 0)
    return base::fail(base::prefix("ptsname", base::Error::sys(errno)));
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  ::ioctl(p.master.get(), TIOCSWINSZ, &ws);
  Spawn s;
  s.argv = argv;
  s.env = env;
  s.ttyPath = name;
  auto c = Child::start(s);
  if (!c) return base::fail(c.error());
  p.child = std::move(*c);
  return p;
}

}  // namespace e2e
