#include "plugin/conn.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace plugin {

base::Result<Conn> Conn::dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return base::fail(base::Error::make("dial unix " + path + ": invalid argument", {base::Error::sys(EINVAL)}));
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error::sys(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return base::fail(base::Error::make(fmt::format("dial unix {}: connect: {}", path, base::errnoText(err)), {base::Error::sys(err)}));
  }
  return Conn(fd);
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::setDeadline(std::optional<pluginapi::Deadline> d) {
  reader_.setDeadline(d);
  writer_.setDeadline(d);
}

}  // namespace plugin
