// "tirn-devhost web [--listen ADDR:PORT]": the console in a browser. It
// starts the plugin, listens (on 127.0.0.1 and a free port unless told
// otherwise), prints the console's URL with its token on standard output,
// once, and serves every browser tab that opens it until it is ended by a
// signal (Ctrl-C), which closes the sessions with the plugin.
#pragma once

#include "options.h"

namespace devhost {

// Returns the exit status for the process.
int runWeb(const Options& opts);

}  // namespace devhost
