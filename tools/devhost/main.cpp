// tirn-devhost: the development host. A small dispatcher: each subcommand
// lives in its own file. "policy" takes its arguments as they are; the
// others share the options of options.h. Every subcommand that needs the
// plugin talks to the user's server (server.h), which the first of them
// starts.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "exec_cmd.h"
#include "history_cmd.h"
#include "options.h"
#include "policy.h"
#include "report.h"
#include "server.h"
#include "session_cmds.h"
#include "shell_cmd.h"
#include "signals.h"

namespace {

using host::devhost::Options;

struct Command {
  std::string_view name;
  int (*run)(const Options&);
  bool startsPlugin;  // the plugin binary must be there
};

constexpr Command kCommands[] = {
    {"new", host::devhost::runShell, true},        {"attach", host::devhost::runAttach, false},
    {"ls", host::devhost::runList, false},         {"kill", host::devhost::runKill, false},
    {"kill-server", host::devhost::runKillServer, false}, {"exec", host::devhost::runExec, true},
    {"history", host::devhost::runHistory, true},  {"server", host::devhost::runServer, true},
};

}  // namespace

int main(int argc, char** argv) {
  using namespace host::devhost;
  if (argc >= 2 && std::string_view(argv[1]) == "policy") return runPolicyCommand(argc - 1, argv + 1);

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
