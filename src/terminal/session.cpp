// The session record's bookkeeping: its descriptions, the owner test,
// activity stamps, cursor state, the window size and the echo inspection.
// Each takes mu_ for its one step; none touches the device except resize
// and echoOffCanonical, which make one request on the master under mu_ so
// that a concurrent Close (which sets closed under mu_ first) cannot race
// them.
#include "terminal/session.h"

#include <termios.h>

#include <fmt/format.h>

#include "base/quote.h"
#include "terminal/shell.h"

namespace terminal {

void DoneSignal::fire() {
  {
    const base::MutexLock lk(mu_);
    fired_ = true;
  }
  cv_.notifyAll();
}

bool DoneSignal::waitFor(base::Duration d) {
  return waitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool DoneSignal::waitUntil(std::chrono::steady_clock::time_point t) {
  base::MutexLock lk(mu_);
  while (!fired_)
    if (!cv_.waitUntil(lk, t)) return fired_;
  return true;
}

bool DoneSignal::fired() {
  const base::MutexLock lk(mu_);
  return fired_;
}

Session::Session(Token, SessionStart start, pid_t pid_)
    : id(std::move(start.id)),
      owner(std::move(start.owner)),
      shell(std::move(start.shell)),
      pid(pid_),
      fd(start.pair.master.get()),
      tailCap(start.tailCap),
      master_(std::move(start.pair.master)),
      cols_(start.cols),
      rows_(start.rows),
      createdAt_(start.createdAt),
      lastActive_(start.createdAt) {}

Status Session::checkOwner(std::string_view clientID) const {
  if (clientID == owner) return {};
  return base::fail(
      Error::make(ErrNotOwner.text() + fmt::format("（会话 {} 归属 {}）", id, base::quote(owner)), {ErrNotOwner}));
}

Info Session::info() const {
  const base::MutexLock lk(mu_);
  return infoLocked();
}

Info Session::infoLocked() const {
  return Info{
      id,      owner, shell, pid, cols_, rows_, base::formatRFC3339(createdAt_), base::formatRFC3339(lastActive_),
      offset_, eof_};
}

void Session::markActive(base::Time t) {
  const base::MutexLock lk(mu_);
  lastActive_ = t;
}

base::Time Session::lastActiveTime() const {
  const base::MutexLock lk(mu_);
  return lastActive_;
}

std::pair<uint64_t, uint64_t> Session::cursorState() const {
  const base::MutexLock lk(mu_);
  return {offset_, offset_ - tail_.size()};
}

AttachInfo Session::attach(base::Time t) {
  const base::MutexLock lk(mu_);
  lastActive_ = t;
  return AttachInfo{infoLocked(), offset_, static_cast<int64_t>(tail_.size()), {}};
}

void Session::markEOF() {
  const base::MutexLock lk(mu_);
  eof_ = true;
}

Status Session::resize(int64_t cols, int64_t rows) {
  const base::MutexLock lk(mu_);
  if (closed_) return base::fail(ErrSessionClosed);
  if (auto s = setWinsize(fd, cols, rows); !s) return base::fail(base::wrap(ErrPTYIO, "调整窗口: " + s.error().text()));
  cols_ = cols;
  rows_ = rows;
  return {};
}

bool Session::echoOffCanonical() const {
  const base::MutexLock lk(mu_);
  if (closed_) return false;
  // Terminal attributes requested on a Linux master are the slave's.
  struct termios t {};
  if (::tcgetattr(fd, &t) != 0) return false;
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) == 0;
}

bool Session::hasExited() const {
  const base::MutexLock lk(mu_);
  return exited_;
}

int Session::killRounds() const {
  const base::MutexLock lk(mu_);
  return killRounds_;
}

}  // namespace terminal
