// The drain: one thread per session that keeps moving the shell's output
// from the master into the session's pending buffer while nobody reads.
//
// Why. A pseudo-terminal buffers only ~64 KiB; a writer that fills it waits.
// Reads come one at a time from a host that decodes each answer before it
// asks again, so a master drained only by reads sits full for most of that
// time and the writer with it. The drain keeps it empty, as a terminal
// emulator's reader does, up to drainAhead bytes ahead of the reads.
//
// When. Only while output comes in bulk: a read that found at least
// drainWakeBytes on the master wakes it (and starts it, the first time), and
// it rests again once the master has been quiet for kQuiet, giving back its
// buffer. A session that never printed in bulk has no drain thread. An echoed key, a prompt
// or a screen's redraw is read by the read that asks for it, as if there
// were no drain, with no second thread woken per key to compete for the
// master and readMu_ (that cost a key's echo a fifth more here).
//
// What it must not change. Pending bytes are outside the stream that
// clients see: offset, tail, replay and eof move only when a read takes
// bytes. A read takes pending bytes first and then reads the master itself
// (readMu_ keeps the two in stream order), so the last words of a shell
// that has gone come with eof in one answer, however far the drain got.
//
// Locks. pending_ belongs to the reads: readMu_ guards it, so the drain
// reads the master straight into it, and a read that takes all of it takes
// the buffer itself (a read that takes part copies that part). The drain
// waits for output holding fdLease_ shared, so that Close cannot close the
// master under its poll; hangUp wakes it through the eventfd before it takes
// the lease. Its reads take readMu_ and the lease again in the one order
// (ReadLocks); mu_ only to test closed_.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "terminal/session.h"

namespace terminal {
namespace {

// How long the master stays quiet before the drain rests again (ms).
constexpr int kQuiet = 20;

}  // namespace

bool Session::startDrain() {
  if (drainTried_) return drainer_.joinable();
  drainTried_ = true;
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return false;
  drainWake_ = std::move(wake);
  try {
    drainer_ = std::thread([this] { drain(); });
  } catch (const std::system_error&) {
    drainWake_.reset();
    return false;
  }
  return true;
}

void Session::stopDrain() {
  // Under readMu_: after a drain's test of closed_ and before its wait, so
  // the wake-up cannot fall between the two, and never beside a read that
  // starts the drain.
  const base::MutexLock r(readMu_);
  drainRoom_.notifyAll();
  if (!drainWake_) return;
  const uint64_t one = 1;
  // A full counter still reads as ready; nothing else can fail here.
  (void)!::write(drainWake_.get(), &one, sizeof one);
}

void Session::joinDrain() {
  if (drainer_.joinable()) drainer_.join();
}

bool Session::isClosed() const {
  const base::MutexLock lk(mu_);
  return closed_;
}

bool Session::takePending(std::string& data, size_t n, size_t max) {
  if (n == 0) return false;
  if (n < pending_.size()) {
    // Room for what the master adds, so that the bytes are not moved again.
    data.reserve(std::min(max, n + (64 << 10)));
    data.append(pending_, 0, n);
    return false;
  }
  // All of it: the drain's buffer becomes the answer's, with its room for
  // what the master adds, and the drain gets room of the same size, so that
  // a read's bytes are not copied out of it.
  const size_t room = pending_.capacity();
  data.swap(pending_);
  pending_.reserve(room);
  drainRoom_.notifyOne();
  return true;
}

void Session::dropPending(size_t n) {
  if (n == 0) return;
  // The buffer keeps its room: the drain fills it again without a new
  // allocation (and its page faults) per chunk.
  pending_.erase(0, n);
  drainRoom_.notifyOne();
}

void Session::drain() {
  for (;;) {
    {
      base::MutexLock r(readMu_);
      while (!isClosed() && (!drainAwake_ || pending_.size() >= drainAhead)) drainRoom_.wait(r);
      if (isClosed()) return;
    }
    int n = 0, err = 0;
    pollfd p[2] = {{fd, POLLIN, 0}, {drainWake_.get(), POLLIN, 0}};
    {
      const base::ReaderLock lease(fdLease_);
      if (isClosed()) return;
      n = ::poll(p, 2, kQuiet);
      err = errno;
    }
    if (n < 0 && err == EINTR) continue;
    if (n == 0) {
      rest();
      continue;
    }
    // The wake, a failed wait or a master that is not open: reads meet
    // whatever is wrong with the device on their own.
    if (n < 0 || p[1].revents != 0 || (p[0].revents & POLLNVAL) != 0) return;
    const ReadLocks locks(*this);
    if (isClosed()) return;
    // The end of output, or a failure, is left on the master for the reads
    // to find, with the bytes before it pending.
    auto eof = appendPTY(fd, pending_, static_cast<int64_t>(drainAhead - pending_.size()));
    if (!eof || *eof) return;
  }
}

void Session::rest() {
  const base::MutexLock r(readMu_);
  // Quiet because the reads took it all: output still comes.
  if (std::exchange(drainCalled_, false)) return;
  drainAwake_ = false;
  // A buffer the size of a read stays only while output flows.
  if (pending_.empty()) std::string().swap(pending_);
  else pending_.shrink_to_fit();
}

void Session::noteRead(size_t fromDevice) {
  if (fromDevice < drainWakeBytes || !startDrain()) return;
  drainCalled_ = true;
  if (std::exchange(drainAwake_, true)) return;
  drainRoom_.notifyOne();
}

}  // namespace terminal
