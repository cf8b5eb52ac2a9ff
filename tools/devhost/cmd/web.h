// "tirn-devhost web [--listen ADDR:PORT]": the console in a browser. It
// has the user's server (started when none runs) serve a console on the
// address (127.0.0.1 and a free port unless told otherwise), prints the
// console's URL with its token on standard output, once, and stays until
// it is ended by a signal (Ctrl-C) or the server ends. Its going stops the
// console: the server closes the console's port and its tabs' sockets, and
// keeps the sessions, as it does for every other command. A bad --listen
// exits with status 2, any other failure (a taken port, the server gone)
// with 1.
#pragma once

#include "devhost/cli/options.h"

namespace devhost {

// Returns the exit status for the process.
int runWeb(const Options& opts);

}  // namespace devhost
