#include "devhost/server/poller.h"

#include <algorithm>
#include <cerrno>

namespace devhost {

Poller::Poller() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!ep_) openErrno_ = errno;
}

base::Status Poller::watch(int fd, uint64_t token, uint32_t events) {
  auto it = watched_.find(fd);
  if (it != watched_.end() && it->second == events) return {};
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  const int op = it == watched_.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(ep_.get(), op, fd, &ev) != 0) return base::fail(base::prefix("epoll_ctl", base::Error::sys(errno)));
  watched_[fd] = events;
  return {};
}

void Poller::forget(int fd) {
  if (watched_.erase(fd) > 0) ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

base::Result<std::span<const epoll_event>> Poller::wait(std::chrono::milliseconds timeout) {
  if (!ep_) return base::fail(base::prefix("epoll_create1", base::Error::sys(openErrno_)));
  ready_.resize(std::max<size_t>(watched_.size(), 1));
  const int n =
      ::epoll_wait(ep_.get(), ready_.data(), static_cast<int>(ready_.size()), static_cast<int>(timeout.count()));
  if (n < 0) {
    if (errno == EINTR) return std::span<const epoll_event>();
    return base::fail(base::prefix("epoll_wait", base::Error::sys(errno)));
  }
  return std::span<const epoll_event>(ready_.data(), static_cast<size_t>(n));
}

}  // namespace devhost
