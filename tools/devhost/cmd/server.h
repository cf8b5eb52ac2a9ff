// "tirn-devhost server": the per-user server (server/server.h), started by
// the first command that needs one, with the web console wired in: the
// server serves a console through its own small interface (consoles.h),
// and this is where that interface meets the web console
// (webconsole/web_console.h).
#pragma once

#include "devhost/cli/options.h"

namespace devhost {

// Returns the exit status for the process.
int runServerCommand(const Options& opts);

}  // namespace devhost
