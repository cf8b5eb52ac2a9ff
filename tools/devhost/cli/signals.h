// Signals of a tirn-devhost run, turned into events of the main loop.
//
// install() sets handlers for SIGINT, SIGTERM, SIGHUP and SIGQUIT (a request
// to end the run), for SIGWINCH (the window changed) and ignores SIGPIPE
// (a reader of our output or the plugin going away is an error value, not a
// death). Each handler restores the local terminal at once, before the main
// loop notices, and writes a byte into a pipe that the loop polls. A second
// request to end while the first is being handled exits at once. Crash
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) restore the terminal
// too and then take their default course.
#pragma once

#include "base/error.h"

namespace devhost {

struct SignalEvents {
  bool resized = false;
  int terminate = 0;  // the signal that asks the run to end, or 0
};

// Installs the handlers; call once, before the plugin starts.
base::Status installSignalHandlers();
// The descriptor that becomes readable when a signal arrived.
int signalFd();
// Drains the pipe and reports what came since the last call. A request to
// end stays reported by every later call.
SignalEvents takeSignals();
// The signal that asked the run to end, or 0; cheap, for checks in loops.
int terminateRequested();
// Ends the process the way `sig` would have ended it (default action).
[[noreturn]] void dieBySignal(int sig);

}  // namespace devhost
