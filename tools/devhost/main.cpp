// tirn-devhost: the development host. A small dispatcher: each subcommand
// lives in its own file. All share the options of options.h; all but
// "policy" start the plugin themselves.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exec_cmd.h"
#include "history_cmd.h"
#include "options.h"
#include "policy.h"
#include "report.h"
#include "shell_cmd.h"
#include "signals.h"
#include "web_cmd.h"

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
  if (opts->command == "policy") return runPolicyCommand(opts->execArgs);
  if (auto st = checkPlugin(opts->plugin); !st) {
    report(st.error().text());
    return 2;
  }
  int status = 0;
  if (opts->command == "shell") {
    status = runShell(*opts);
  } else if (opts->command == "exec") {
    status = runExec(*opts);
  } else if (opts->command == "web") {
    status = runWeb(*opts);
  } else {
    status = runHistory(*opts);
  }
  // Ended by a signal: the plugin is stopped, its directory removed and the
  // terminal restored by now; end the way the signal would have.
  if (int sig = terminateRequested()) dieBySignal(sig);
  return status;
}
