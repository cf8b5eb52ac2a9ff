// The session's read and write paths.
//
// Reads are serialised by readMu so that device reads and their accounting
// happen in stream order: the bytes a read returns are exactly the stream
// from the old offset to the returned cursor. The device is read outside mu,
// so descriptions, stamps and writes go on meanwhile. Both paths hold
// fdLease shared while they use fd; Close takes it exclusively before it
// closes the master, so a descriptor number is never used after its close.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "terminal/session.h"

namespace terminal {
namespace {

constexpr int kWriteRounds = 64;
constexpr int64_t kWriteWaitNs = 100'000'000;

}  // namespace

Result<readResult> Session::read(std::optional<uint64_t> cursor, int64_t max) {
  std::lock_guard readLock(readMu);
  std::shared_lock lease(fdLease);
  {
    std::lock_guard lk(mu);
    if (closed_) return base::fail(ErrSessionClosed);
    if (cursor) {
      if (*cursor > offset_)
        return base::fail(base::wrap(
            ErrInvalidArgument, fmt::format("读游标 {} 超过当前偏移 {}", *cursor, offset_)));
      if (*cursor < offset_) return replayLocked(*cursor, max);
    }
    if (eof_) return readResult{{}, true, offset_, false};
  }
  auto got = readPTY(fd, max);
  if (!got) return base::fail(got.error());
  std::lock_guard lk(mu);
  if (!got->data.empty()) appendTailLocked(got->data);
  if (got->eof) eof_ = true;
  return readResult{std::move(got->data), eof_, offset_, false};
}

Result<readResult> Session::replayLocked(uint64_t cursor, int64_t max) {
  const uint64_t lower = offset_ - tail_.size();
  if (cursor < lower)
    return base::fail(base::wrap(
        ErrCursorExpired, fmt::format("游标 {} 早于可补读下界 {}（当前偏移 {}），请重新对齐", cursor,
                                      lower, offset_)));
  const size_t from = static_cast<size_t>(cursor - lower);
  const size_t n = std::min(tail_.size() - from, static_cast<size_t>(max));
  readResult r;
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

writeResult Session::write(std::string_view data) {
  std::shared_lock lease(fdLease);
  {
    std::lock_guard lk(mu);
    if (closed_ || eof_ || exited_) return {0, ErrSessionClosed};
  }
  const auto closing = [this] {
    std::lock_guard lk(mu);
    return closed_;
  };
  int64_t written = 0;
  const auto remaining = [&] { return data.substr(static_cast<size_t>(written)); };
  for (int round = 0; round < kWriteRounds; ++round) {
    if (remaining().empty()) return {written, {}};
    // A Close that began meanwhile waits for this lease; stop at once
    // instead of holding it for the remaining rounds.
    if (closing()) return {written, ErrSessionClosed};
    auto ready = waitFD(fd, true, kWriteWaitNs);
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
  return {written, remaining().empty() ? Error() : ErrTimeout};
}

}  // namespace terminal
