// The loop's wait for news: epoll over descriptors watched from turn to
// turn, so that a turn costs what had news rather than what is connected.
// (A poll set of every client, built and scanned on every turn, was a
// quarter of the server's time at 200 clients.) Level-triggered, as poll
// is: what is not taken in one turn shows again in the next; a hang-up or
// an error shows even on a descriptor watched for nothing.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace devhost {

class Poller {
 public:
  // An epoll that failed to open fails every wait().
  Poller();

  // Watches `fd` under `token` for `events` (EPOLLIN, EPOLLOUT, or 0 for
  // hang-ups only); again with other events, changes them. The descriptor
  // stays the caller's: forget() it before closing it.
  base::Status watch(int fd, uint64_t token, uint32_t events);
  void forget(int fd);
  // Waits up to `timeout` for news; what had some, until the next wait. An
  // interrupted wait has none.
  base::Result<std::span<const epoll_event>> wait(std::chrono::milliseconds timeout);

 private:
  base::UniqueFd ep_;
  int openErrno_ = 0;
  std::unordered_map<int, uint32_t> watched_;  // by descriptor: its events
  std::vector<epoll_event> ready_;
};

}  // namespace devhost
