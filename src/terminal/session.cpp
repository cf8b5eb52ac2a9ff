// The session record's bookkeeping: its descriptions, the owner test,
// activity stamps, cursor state, the window size and the echo inspection.
// Each takes mu for its one step; none touches the device except resize and
// echoOffCanonical, which make one request on the master under mu so that a
// concurrent Close (which sets closed under mu first) cannot race them.
#include "terminal/session.h"

#include <termios.h>

#include <fmt/format.h>

#include "base/quote.h"

namespace terminal {

void DoneSignal::fire() {
  {
    std::lock_guard lk(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::waitFor(base::Duration d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [this] { return fired_; });
}

bool DoneSignal::waitUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, t, [this] { return fired_; });
}

bool DoneSignal::fired() {
  std::lock_guard lk(mu_);
  return fired_;
}

Session::Session(Token, std::string id_, std::string owner_, std::string shell_, pid_t pid_,
                 base::UniqueFd master, int64_t cols, int64_t rows, int64_t tailCap_, base::Time now)
    : id(std::move(id_)),
      owner(std::move(owner_)),
      shell(std::move(shell_)),
      pid(pid_),
      fd(master.get()),
      tailCap(tailCap_),
      master_(std::move(master)),
      cols_(cols),
      rows_(rows),
      createdAt_(now),
      lastActive_(now) {}

Status Session::checkOwner(std::string_view clientID) const {
  if (clientID == owner) return {};
  return base::fail(Error::make(
      ErrNotOwner.text() + fmt::format("（会话 {} 归属 {}）", id, base::quote(owner)), {ErrNotOwner}));
}

Info Session::info() const {
  std::lock_guard lk(mu);
  return infoLocked();
}

Info Session::infoLocked() const {
  return Info{id,
              owner,
              shell,
              pid,
              cols_,
              rows_,
              base::formatRFC3339(createdAt_),
              base::formatRFC3339(lastActive_),
              offset_,
              eof_};
}

void Session::markActive(base::Time t) {
  std::lock_guard lk(mu);
  lastActive_ = t;
}

base::Time Session::lastActiveTime() const {
  std::lock_guard lk(mu);
  return lastActive_;
}

std::pair<uint64_t, uint64_t> Session::cursorState() const {
  std::lock_guard lk(mu);
  return {offset_, offset_ - tail_.size()};
}

AttachInfo Session::attach(base::Time t) {
  std::lock_guard lk(mu);
  lastActive_ = t;
  return AttachInfo{infoLocked(), offset_, static_cast<int64_t>(tail_.size()), {}};
}

void Session::markEOF() {
  std::lock_guard lk(mu);
  eof_ = true;
}

Status Session::resize(int64_t cols, int64_t rows) {
  std::lock_guard lk(mu);
  if (closed_) return base::fail(ErrSessionClosed);
  if (auto s = setWinsize(fd, cols, rows); !s)
    return base::fail(base::wrap(ErrPTYIO, "调整窗口: " + s.error().text()));
  cols_ = cols;
  rows_ = rows;
  return {};
}

bool Session::echoOffCanonical() const {
  std::lock_guard lk(mu);
  if (closed_) return false;
  // Terminal attributes requested on a Linux master are the slave's.
  struct termios t {};
  if (::tcgetattr(fd, &t) != 0) return false;
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) == 0;
}

bool Session::hasExited() const {
  std::lock_guard lk(mu);
  return exited_;
}

int Session::killRounds() const {
  std::lock_guard lk(mu);
  return killRounds_;
}

}  // namespace terminal
