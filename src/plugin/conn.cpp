#include "plugin/conn.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <fmt/format.h>

namespace plugin {

namespace {

// SO_SNDTIMEO also bounds a blocking connect: the kernel waits that long for
// room in the listener's backlog, then fails the connect with EAGAIN. Zero
// means no bound.
base::Status setSendTimeout(int fd, std::chrono::milliseconds t) {
  const auto sec = std::chrono::duration_cast<std::chrono::seconds>(t);
  const timeval tv{static_cast<time_t>(sec.count()),
                   static_cast<suseconds_t>(std::chrono::microseconds(t - sec).count())};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return base::fail(base::prefix("setsockopt", base::Error::sys(errno)));
  return {};
}

}  // namespace

base::Result<Conn> Conn::dial(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return base::fail(base::Error::make("dial unix " + path + ": invalid argument", {base::Error::sys(EINVAL)}));
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return base::fail(base::Error::sys(errno));
  const int fd = sock.get();
  Conn conn(std::move(sock));
  if (auto s = setSendTimeout(fd, timeout); !s) return base::fail(s.error());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EAGAIN)
    return base::fail(base::Error::make(fmt::format("dial unix {}: {}", path, pluginapi::ErrIOTimeout.text()),
                                        {pluginapi::ErrIOTimeout}));
  if (rc != 0) {
    const int err = errno;
    return base::fail(base::Error::make(fmt::format("dial unix {}: connect: {}", path, base::errnoText(err)),
                                        {base::Error::sys(err)}));
  }
  // Writes to the host block for as long as they must.
  if (auto s = setSendTimeout(fd, std::chrono::milliseconds::zero()); !s) return base::fail(s.error());
  return conn;
}

void Conn::setDeadline(std::optional<pluginapi::Deadline> d) {
  reader_.setDeadline(d);
  writer_.setDeadline(d);
}

}  // namespace plugin
