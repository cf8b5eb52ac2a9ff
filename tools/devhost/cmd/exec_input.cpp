#include "devhost/cmd/exec_input.h"

#include <unistd.h>

#include <cerrno>

namespace devhost {

namespace {

constexpr char kLiteralNext = 0x16;  // Ctrl-V
constexpr char kEndOfFile = 0x04;    // Ctrl-D

bool special(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\n') || u == 0x7f;
}

}  // namespace

std::string terminalQuoted(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (const char c : raw) {
    if (special(c)) out += kLiteralNext;
    out += c;
  }
  return out;
}

ExecInput::ExecInput(int fd, bool none) : fd_(fd), tty_(::isatty(fd) == 1) {
  if (none) end();
}

int ExecInput::pollFd() const {
  if (ended_ || pending_.size() >= kMaxPending) return -1;
  if (tty_ && ::tcgetpgrp(fd_) != ::getpgrp()) return -1;
  return fd_;
}

void ExecInput::take() {
  char buf[16384];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // A read error ends the input as its end does: the command is told.
  if (n <= 0) return end();
  const std::string_view got(buf, static_cast<size_t>(n));
  pending_ += terminalQuoted(got);
  lineOpen_ = got.back() != '\n';
}

void ExecInput::end() {
  ended_ = true;
  pending_ += kEndOfFile;
  if (lineOpen_) pending_ += kEndOfFile;
}

std::string_view ExecInput::next(size_t max) const { return std::string_view(pending_).substr(0, max); }

void ExecInput::sent(size_t n) { pending_.erase(0, n); }

size_t ExecInput::drop() {
  const size_t lost = pending_.size();
  pending_.clear();
  ended_ = true;
  return lost;
}

}  // namespace devhost
