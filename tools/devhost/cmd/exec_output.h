// exec's view of a session's output: the bytes of one command and its exit
// status, cut out of everything else the shell shows (its start-up text, the
// prompt, the echo of the command line, the logout).
//
// The command line that exec writes prints a begin marker line before the
// command and "<end marker>:<status>" after it. Both markers carry a random
// nonce, and the command line spells them with an empty quote pair inside
// ("__tirn_b''egin_<nonce>"), so the echo of the command line never contains
// a marker; only the shell's printf output does. Output is passed on as it
// arrives, holding back only the few bytes that might start an end marker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace devhost {

class MarkerFilter {
 public:
  explicit MarkerFilter(std::string nonce);

  // The shell line that prints the begin marker, and the one that prints the
  // end marker with "$?" (the status of the command just before it).
  std::string beginLine() const;
  std::string endLine() const;

  // Takes the next bytes of the stream and returns the command output they
  // complete (possibly nothing).
  std::string feed(std::string_view bytes);
  // At the end of the stream: the bytes held back, if the command's output
  // had begun and never reached its end marker.
  std::string finish();
  // The begin marker has been read in full: the command runs, or has run.
  bool begun() const { return state_ != State::Preamble && state_ != State::BeginLine; }
  // The end marker has been read in full.
  bool done() const { return state_ == State::Done; }
  // The exit status from the end marker, once done.
  std::optional<int> status() const { return status_; }

 private:
  enum class State { Preamble, BeginLine, Output, Status, Done };
  std::string nonce_;
  std::string beginToken_;
  std::string endToken_;
  State state_ = State::Preamble;
  std::string buf_;
  std::string digits_;
  std::optional<int> status_;
};

}  // namespace devhost
