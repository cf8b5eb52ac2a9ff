// "tirn-devhost new" and "attach": this terminal bridged to a session of the
// server's plugin, with detaching (the session keeps running in the
// server), a list of the server's sessions, and reattaching with the output
// that was missed replayed from the plugin's buffer.
#pragma once

#include "devhost/cli/options.h"

namespace devhost {

// Opens a new session and shows it; returns the exit status for the
// process (128 + the signal after a request to end by signal, which the
// caller then raises). The local terminal is back in its own settings on
// every way out. Ending this command by a signal or a hangup leaves the
// session running, as detaching does.
int runShell(const Options& opts);
// Shows the session opts.target names (attach [N|ID]); see runShell.
int runAttach(const Options& opts);

}  // namespace devhost
