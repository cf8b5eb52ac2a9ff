// exec's standard input on its way to the command, which reads it from the
// session's terminal.
//
// A terminal in its usual (canonical) mode hands its reader a line at a
// time and acts on some bytes as keys: Ctrl-D ends the input, Ctrl-C
// interrupts, Backspace and Ctrl-U edit the line. exec's command line
// switches off the echo and the carriage-return translation (stty -echo
// -icrnl), and every control byte of the input but the line feed goes in
// after the terminal's literal-next key (Ctrl-V), so that the command reads
// it as it came. The end of the input is sent as the terminal's end of
// file: one Ctrl-D at the start of a line, two after a line left open (the
// first hands the open line over). What the terminal still changes: a line
// longer than its buffer (4095 bytes) is cut short, and a command that
// switches the terminal to raw mode itself reads the Ctrl-V bytes too.
//
// Input goes out only once the command runs (exec's begin marker has
// come): the shell has read its whole command line by then, so no input
// ends up in it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace devhost {

// `raw` as the terminal has to get it to hand it over unchanged.
std::string terminalQuoted(std::string_view raw);

class ExecInput {
 public:
  static constexpr size_t kMaxPending = 65536;

  // Input from `fd`; with `none`, none at all: the end of file goes out at
  // once and `fd` is never read.
  ExecInput(int fd, bool none);

  // The descriptor to poll for more input, or -1 while none is wanted: at
  // its end, with kMaxPending bytes waiting, or for a terminal of which
  // this process is not in the foreground (a read would stop it).
  int pollFd() const;
  // Reads what `fd` has, after a poll found it readable (or hung up).
  void take();
  // Bytes for the terminal, at most `max` of them; empty when none wait.
  std::string_view next(size_t max) const;
  void sent(size_t n);
  // The end of file has gone out, or the input was given up.
  bool finished() const { return ended_ && pending_.empty(); }
  // Gives up the input that waits (the command takes no more); returns
  // how many bytes of it are lost.
  size_t drop();

 private:
  void end();

  int fd_;
  bool tty_;
  bool ended_ = false;     // no more is read; the end of file is queued
  bool lineOpen_ = false;  // the last byte queued was no line feed
  std::string pending_;
};

}  // namespace devhost
