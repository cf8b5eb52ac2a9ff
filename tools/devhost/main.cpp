// tirn-devhost: the development host. A small dispatcher: each subcommand
// lives in its own file. All share the options of options.h; "policy"
// takes the words after it as they are. Every subcommand that needs the
// plugin talks to the user's server (server.h), which the first of them
// starts.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "devhost/cmd/exec.h"
#include "devhost/cmd/history.h"
#include "devhost/cli/options.h"
#include "devhost/cmd/policy.h"
#include "devhost/cli/report.h"
#include "devhost/server/server.h"
#include "devhost/cmd/sessions.h"
#include "devhost/cmd/shell.h"
#include "devhost/cli/signals.h"
#include "devhost/cmd/web.h"

namespace {

using devhost::Options;

int runPolicy(const Options& opts) { return ::runPolicyCommand(opts.execArgs); }

struct Command {
  std::string_view name;
  int (*run)(const Options&);
  bool startsPlugin;  // the plugin binary must be there
};

constexpr Command kCommands[] = {
    {"new", devhost::runShell, true},
    {"attach", devhost::runAttach, false},
    {"ls", devhost::runList, false},
    {"kill", devhost::runKill, false},
    {"kill-server", devhost::runKillServer, false},
    {"exec", devhost::runExec, true},
    {"history", devhost::runHistory, true},
    {"server", devhost::runServer, true},
    {"web", devhost::runWeb, true},
    {"policy", runPolicy, false},
};

}  // namespace

int main(int argc, char** argv) {
  using namespace devhost;
  auto opts = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    report(opts.error().text());
    return 2;
  }
  if (opts->help) {
    fmt::print("{}", usageText());
    return 0;
  }
  for (const Command& c : kCommands) {
    if (c.name != opts->command) continue;
    if (c.startsPlugin) {
      if (auto st = checkPlugin(opts->plugin); !st) {
        report(st.error().text());
        return 2;
      }
    }
    const int status = c.run(*opts);
    // Ended by a signal: the terminal is restored by now; end the way the
    // signal would have.
    if (int sig = terminateRequested()) dieBySignal(sig);
    return status;
  }
  report(fmt::format("no such subcommand {}", opts->command));
  return 2;
}
