// tirn-devhost: the development host. A small dispatcher: each subcommand
// lives in its own file. All share the options of options.h; "policy"
// takes the words after it as they are. Every subcommand that needs the
// plugin talks to the user's server (server.h), which the first of them
// starts.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exec_cmd.h"
#include "history_cmd.h"
#include "localterm.h"
#include "options.h"
#include "policy.h"
#include "report.h"
#include "server.h"
#include "session_cmds.h"
#include "shell_cmd.h"
#include "signals.h"
#include "web_cmd.h"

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
    // A terminal that hung up ends the process as its SIGHUP does, not
    // through exit: the leak checker of a sanitizer build stops the process
    // there with ptrace, and the SIGCONT that follows the hang-up (when the
    // terminal's session leader exits) discards that stop, leaving the
    // checker waiting and the process spinning for ever.
    if (hungUp(STDIN_FILENO)) dieBySignal(SIGHUP);
    return status;
  }
  report(fmt::format("no such subcommand {}", opts->command));
  return 2;
}
