// "tirn-devhost shell": this terminal bridged to a session of the plugin,
// with detaching, a list of the sessions of the run, and reattaching with
// the output that was missed replayed from the plugin's buffer.
#pragma once

#include "options.h"

namespace devhost {

// Runs the interactive shell; returns the exit status for the process
// (128 + the signal after a request to end by signal, which the caller
// then raises). The local terminal is back in its own settings on every
// way out.
int runShell(const Options& opts);

}  // namespace devhost
