// tirn-devhost: the development host. main only dispatches: the table of
// subcommands (cmd/commands.h) says what each takes and what runs it, and
// each lives in a file of its own under cmd/. Every subcommand that needs
// the plugin talks to the user's server (server/server.h), which the first
// of them starts.
#include <malloc.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "devhost/cli/options.h"
#include "devhost/cli/report.h"
#include "devhost/cli/signals.h"
#include "devhost/cmd/commands.h"
#include "devhost/term/localterm.h"

int main(int argc, char** argv) {
  using namespace devhost;
  // Output travels in answers of up to a MiB, built, copied and freed many
  // times a second by the server and by exec. glibc would serve each from
  // memory mapped for it, or trim the heap under it once freed, and fault
  // every page in again for the next one; kept on the heap they reuse the
  // same pages. The server gives the heap back when a client leaves.
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  const auto commands = subcommands();
  auto opts = parseOptions(std::vector<std::string>(argv + 1, argv + argc), commands);
  if (!opts) {
    report(opts.error().text());
    return 2;
  }
  if (opts->help) {
    fmt::print("{}", opts->command.empty() ? usageText(commands) : subcommandHelp(commands, opts->command));
    return 0;
  }
  if (opts->version) {
    fmt::print("{}", versionText());
    return 0;
  }
  for (const Subcommand& c : commands) {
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
