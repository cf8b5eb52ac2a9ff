#include "devhost/common/accept_backoff.h"

#include <sys/resource.h>

#include <cerrno>

namespace devhost {

bool AcceptBackoff::exhausted(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

void AcceptBackoff::failed(int code, Clock::time_point now) {
  if (exhausted(code)) until_ = now + kRest;
}

bool amongSpareDescriptors(int fd) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(fd) + kSpareDescriptors >= lim.rlim_cur;
}

unsigned long raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<unsigned long>(lim.rlim_cur);
}

}  // namespace devhost
