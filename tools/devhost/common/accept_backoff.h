// A listener that rests after running out of descriptors.
//
// An accept that fails with EMFILE or ENFILE (or for want of kernel
// memory) leaves the connection in the listen queue, so the listener stays
// readable: polled again at once it fails again at once, and the loop
// spins, writing a log line each turn. After such a failure the listener
// is left out of the poll for kRest; other failures (a connection reset
// before it was taken) do not make it rest. Both the server's Unix
// listener and a web console's TCP one use it.
#pragma once

#include <chrono>

namespace devhost {

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRest = std::chrono::milliseconds(200);

  // True when `code` (an errno) says the process or the system is out of
  // descriptors or memory: the accept would fail again at once.
  static bool exhausted(int code);

  // An accept failed with `code` at `now`.
  void failed(int code, Clock::time_point now);
  // The listener is not to be polled at `now`.
  bool resting(Clock::time_point now) const { return now < until_; }

 private:
  Clock::time_point until_;
};

// The last kSpareDescriptors descriptors below the soft limit are kept for
// the owner's own commands (the Unix listener) and the tabs: a web
// connection that was given one of them is closed at once. Descriptors
// are handed out lowest first, so a connection's number this high means
// that few are left.
inline constexpr int kSpareDescriptors = 16;
bool amongSpareDescriptors(int fd);

// Raises the soft limit of descriptors to the hard one, so that a flood of
// connections meets the caps (webconsole/connection_caps.h) before it meets EMFILE.
// Returns the limit now in force, 0 when it could not be read.
unsigned long raiseDescriptorLimit();

}  // namespace devhost
