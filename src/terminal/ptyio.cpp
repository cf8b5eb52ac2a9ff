// The session's read and write paths.
//
// Reads are serialised by readMu_ so that device reads and their accounting
// happen in stream order: the bytes a read returns are exactly the stream
// from the old offset to the returned cursor. A read takes what the drain
// holds first, then reads the device for the rest of its room, outside mu_,
// so descriptions, stamps and writes go on meanwhile. Both paths hold
// fdLease_ shared while they use fd; Close takes it exclusively before it
// closes the master, so a descriptor number is never used after its close.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "terminal/session.h"

namespace terminal {
namespace {

// A write's rounds are shares of time, not accepted chunks. The device takes
// a few kilobytes per call, so counting each chunk as a round would fail a
// megabyte that a reading shell takes in a few dozen milliseconds, with no
// wait ever running out. Counting waits instead would fail it too: every
// chunk comes after a wait of its own, however short. What the rounds are
// for is bounding how long one write holds the request loop: 64 rounds of at
// most 100 ms, so 6.4 s in all on the monotonic clock from the write's
// start, however the time is spent. Within that budget each wait lasts at
// most 100 ms, and a wait that sees no writability still ends the write; a
// write that keeps making progress only ends when the budget does.
constexpr int kWriteRounds = 64;
constexpr auto kWriteWait = std::chrono::milliseconds(100);
static_assert(kWriteBudget == kWriteRounds * kWriteWait);

}  // namespace

Result<OutputChunk> Session::read(std::optional<uint64_t> cursor, int64_t max) {
  const ReadLocks locks(*this);
  {
    const base::MutexLock lk(mu_);
    if (closed_) return base::fail(ErrSessionClosed);
    if (cursor) {
      if (*cursor > offset_)
        return base::fail(base::wrap(ErrInvalidArgument, fmt::format("读游标 {} 超过当前偏移 {}", *cursor, offset_)));
      if (*cursor < offset_) return replayLocked(*cursor, max);
    }
    if (eof_) return OutputChunk{{}, true, offset_, false};
  }
  // Pending bytes come first in the stream; once they are all taken, the
  // master is read for the rest of the room.
  const size_t pending = std::min(pending_.size(), static_cast<size_t>(max));
  std::string data;
  const bool whole = takePending(data, pending, static_cast<size_t>(max));
  auto eof = readPTYInto(fd, data, max - static_cast<int64_t>(pending));
  if (!eof) {
    // Only the device failed: what was pending stays for the next read
    // (a failed read leaves `data` as it was).
    if (whole) pending_.swap(data);
    return base::fail(eof.error());
  }
  if (!whole) dropPending(pending);
  noteRead(data.size() - pending);
  const base::MutexLock lk(mu_);
  if (!data.empty()) appendTailLocked(data);
  if (*eof) eof_ = true;
  return OutputChunk{std::move(data), eof_, offset_, false};
}

Result<OutputChunk> Session::replayLocked(uint64_t cursor, int64_t max) {
  const uint64_t lower = offset_ - tail_.size();
  if (cursor < lower)
    return base::fail(base::wrap(
        ErrCursorExpired, fmt::format("游标 {} 早于可补读下界 {}（当前偏移 {}），请重新对齐", cursor, lower, offset_)));
  const size_t from = static_cast<size_t>(cursor - lower);
  const size_t n = std::min(tail_.size() - from, static_cast<size_t>(max));
  OutputChunk r;
  r.data.assign(tail_, from, n);
  r.cursor = cursor + n;
  r.eof = eof_ && r.cursor == offset_;
  r.replay = true;
  return r;
}

void Session::appendTailLocked(std::string_view bytes) {
  offset_ += bytes.size();
  if (tailCap <= 0) return;
  const size_t cap = static_cast<size_t>(tailCap);
  // Only the newest cap bytes are kept. Making room before appending keeps
  // the buffer at cap bytes: appending first would grow it by a whole read.
  // The trim moves bytes within the same allocation; it never shrinks.
  if (bytes.size() >= cap) {
    tail_.assign(bytes.substr(bytes.size() - cap));
    return;
  }
  if (tail_.size() + bytes.size() > cap) tail_.erase(0, tail_.size() + bytes.size() - cap);
  tail_.append(bytes);
}

WriteOutcome Session::write(std::string_view data, const MonoClock& now, base::Duration budget) {
  const base::ReaderLock lease(fdLease_);
  {
    const base::MutexLock lk(mu_);
    if (closed_ || eof_ || exited_) return {0, ErrSessionClosed};
  }
  const auto closing = [this] {
    const base::MutexLock lk(mu_);
    return closed_;
  };
  const auto deadline = now() + budget;
  int64_t written = 0;
  const auto remaining = [&] { return data.substr(static_cast<size_t>(written)); };
  while (!remaining().empty()) {
    // A Close that began meanwhile waits for this lease; stop at once
    // instead of holding it for the rest of the budget.
    if (closing()) return {written, ErrSessionClosed};
    const base::Duration left = deadline - now();
    if (left <= base::Duration::zero()) return {written, ErrTimeout};
    auto ready = waitFD(fd, true, std::min<base::Duration>(left, kWriteWait).count());
    if (!ready) return {written, base::wrap(ErrPTYIO, "等待可写: " + ready.error().text())};
    if (!*ready) return {written, ErrTimeout};
    const auto rest = remaining();
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n > 0) {
      written += n;
      continue;
    }
    if (n < 0 && errno == EAGAIN) continue;
    // The shell side is gone: EIO, or a write that takes nothing silently.
    if (n == 0 || errno == EIO) return {written, ErrSessionClosed};
    return {written, base::wrap(ErrPTYIO, "写入 PTY: " + base::errnoText(errno))};
  }
  return {written, {}};
}

}  // namespace terminal
