#include "host/listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

base::Result<Listener> Listener::listen(std::string path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::fail(base::pathError("listen unix", path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::fail(base::prefix("socket", base::Error::sys(errno)));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return base::fail(base::pathError("bind", path, errno));
  Listener l;
  l.fd_ = std::move(fd);
  l.path_ = std::move(path);
  if (::listen(l.fd_.get(), 4) != 0) return base::fail(base::pathError("listen", l.path_, errno));
  return l;
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
  }
  return *this;
}

Listener::~Listener() { close(); }

base::Result<base::UniqueFd> Listener::acceptPending() {
  for (;;) {
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return base::UniqueFd(c);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::UniqueFd();
    return base::fail(base::pathError("accept", path_, errno));
  }
}

void Listener::close() {
  // Only the owner of a live socket removes the path: a moved-from
  // Listener has no descriptor and touches nothing.
  if (fd_) ::unlink(path_.c_str());
  fd_.reset();
}

}  // namespace host
