// "tirn-devhost web [--listen ADDR:PORT] [--tls-cert F --tls-key F]
// [--insecure-http]": the console in a browser. It has the user's server
// (started when none runs) serve a console on the address (127.0.0.1 and a
// free port unless told otherwise; beyond loopback over TLS, or plain http
// only with --insecure-http), prints the console's first one-time URL on
// standard output, and stays until it is ended by a signal (Ctrl-C) or the
// server ends. Its going stops the console: the server closes the
// console's port and its tabs' sockets, and keeps the sessions, as it does
// for every other command. A bad --listen exits with status 2, any other
// failure (a taken port, the server gone) with 1.
//
// "tirn-devhost web --link" asks the running server for a fresh one-time
// URL of each of its consoles, prints them and ends; it starts nothing
// (status 1 when no console runs).
#pragma once

#include "devhost/cli/options.h"

namespace devhost {

// Returns the exit status for the process.
int runWeb(const Options& opts);

}  // namespace devhost
