// The drain: one thread per session that keeps moving the shell's output
// from the master into the session's pending buffer while nobody reads.
//
// Why. A pseudo-terminal buffers only ~64 KiB; a writer that fills it waits.
// Reads come one at a time from a host that decodes each answer before it
// asks again, so a master drained only by reads sits full for most of that
// time and the writer with it. The drain keeps it empty, as a terminal
// emulator's reader does, up to drainAhead bytes ahead of the reads.
//
// What it must not change. Pending bytes are outside the stream that
// clients see: offset, tail, replay and eof move only when a read takes
// bytes. A read takes pending bytes first and then reads the master itself
// (readMu_ keeps the two in stream order), so the last words of a shell
// that has gone come with eof in one answer, however far the drain got.
//
// Locks. The drain waits for output holding fdLease_ shared, so that Close
// cannot close the master under its poll; hangUp wakes it through the
// eventfd before it takes the lease. Its reads take readMu_ and the lease
// again in the one order (ReadLocks), and mu_ only to hand the bytes over.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "terminal/session.h"

namespace terminal {

void Session::startDrain() {
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return;
  drainWake_ = std::move(wake);
  try {
    drainer_ = std::thread([this] { drain(); });
  } catch (const std::system_error&) {
    drainWake_.reset();
  }
}

void Session::stopDrain() {
  drainRoom_.notify_all();
  if (!drainWake_) return;
  const uint64_t one = 1;
  // A full counter still reads as ready; nothing else can fail here.
  (void)!::write(drainWake_.get(), &one, sizeof one);
}

void Session::joinDrain() {
  if (drainer_.joinable()) drainer_.join();
}

void Session::takePendingLocked(std::string& out, size_t max) {
  if (pending_.empty()) return;
  if (pending_.size() <= max && out.empty()) {
    out.swap(pending_);
    pending_.clear();
  } else {
    const size_t n = std::min(max, pending_.size());
    out.append(pending_, 0, n);
    pending_.erase(0, n);
  }
  drainRoom_.notify_one();
}

void Session::drain() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      drainRoom_.wait(lk, [this] { return closed_ || pending_.size() < drainAhead; });
      if (closed_) return;
    }
    {
      std::shared_lock lease(fdLease_);
      {
        std::lock_guard lk(mu_);
        if (closed_) return;
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {drainWake_.get(), POLLIN, 0}};
      const int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The wake, a failed wait or a master that is not open: reads meet
      // whatever is wrong with the device on their own.
      if (n < 0 || p[1].revents != 0 || (p[0].revents & POLLNVAL) != 0) return;
    }
    const ReadLocks locks(*this);
    size_t room = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      room = drainAhead - pending_.size();
    }
    auto got = readPTY(fd, static_cast<int64_t>(room));
    // The end of output, or a failure, is left on the master for the reads
    // to find, with the bytes before it pending.
    if (!got) return;
    std::lock_guard lk(mu_);
    if (pending_.empty()) pending_.swap(got->data);
    else pending_.append(got->data);
    if (got->eof) return;
  }
}

}  // namespace terminal
