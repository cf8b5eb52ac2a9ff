// Command-line parsing by hand: the grammar is small, and the errors must
// name the offending word exactly, in one line.
#include "options.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <optional>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"

namespace host::devhost {

namespace {

base::Error usageError(std::string text) { return base::Error::make(std::move(text)); }

bool isSubcommand(std::string_view w) { return w == "shell" || w == "exec" || w == "history"; }

// Splits "--name=value" into the name and value; plain "--name" keeps no
// value, and the value is then the next argument.
struct Flag {
  std::string name;
  std::optional<std::string> inlineValue;
};

Flag splitFlag(const std::string& arg) {
  if (arg.starts_with("--")) {
    if (auto eq = arg.find('='); eq != std::string::npos) return {arg.substr(0, eq), arg.substr(eq + 1)};
  }
  return {arg, std::nullopt};
}

base::Status addSetting(Options& o, const std::string& spec) {
  const auto eq = spec.find('=');
  if (eq == std::string::npos || eq == 0)
    return base::fail(usageError(fmt::format("--set wants NAME=VALUE, not {}", base::quote(spec))));
  std::string name = spec.substr(0, eq);
  const auto& known = knownSettings();
  if (std::find(known.begin(), known.end(), name) == known.end()) {
    std::string list;
    for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
    if (!name.starts_with("TIRN_TERMINAL_"))
      return base::fail(usageError(fmt::format("--set takes only TIRN_TERMINAL_* settings, not {}", base::quote(name))));
    return base::fail(usageError(fmt::format("unknown setting {}; known: {}", base::quote(name), list)));
  }
  o.settings.emplace_back(std::move(name), spec.substr(eq + 1));
  return {};
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace

const std::vector<std::string>& knownSettings() {
  static const std::vector<std::string> names = {
      "TIRN_TERMINAL_MAX_SESSIONS",  "TIRN_TERMINAL_IDLE_SEC",
      "TIRN_TERMINAL_SHELL",         "TIRN_TERMINAL_REPLAY_BYTES",
      "TIRN_TERMINAL_HISTORY",       "TIRN_TERMINAL_HISTORY_MAX",
      "TIRN_TERMINAL_HISTORY_ENTRY_BYTES", "TIRN_TERMINAL_HISTORY_SESSIONS",
  };
  return names;
}

base::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  bool haveState = false, havePlugin = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool execStarted = o.command == "exec";
    if (execStarted && arg == "--") {
      o.execArgs.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      Flag f = splitFlag(arg);
      const bool takesValue = f.name == "--state" || f.name == "--plugin" || f.name == "--set" || f.name == "--session";
      if (!takesValue) return base::fail(usageError(fmt::format("unknown option {}", base::quote(arg))));
      std::string value;
      if (f.inlineValue) {
        value = *f.inlineValue;
      } else {
        if (i + 1 >= args.size()) return base::fail(usageError(fmt::format("{} needs a value", f.name)));
        value = args[++i];
      }
      if (f.name == "--state") {
        if (base::trimSpace(value).empty()) return base::fail(usageError("--state needs a directory"));
        o.stateDir = value;
        haveState = true;
      } else if (f.name == "--plugin") {
        o.plugin = value;
        havePlugin = true;
      } else if (f.name == "--set") {
        if (auto st = addSetting(o, value); !st) return base::fail(st.error());
      } else {
        o.session = value;
      }
      continue;
    }
    if (o.command.empty()) {
      if (!isSubcommand(arg)) return base::fail(usageError(fmt::format("unknown subcommand {}", base::quote(arg))));
      o.command = arg;
      continue;
    }
    if (execStarted) {
      o.execArgs.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
      break;
    }
    return base::fail(usageError(fmt::format("unexpected argument {}", base::quote(arg))));
  }
  if (o.help) return o;
  if (o.command.empty()) return base::fail(usageError("missing subcommand: shell, exec or history (see tirn-devhost --help)"));
  if (o.command == "exec" && o.execArgs.empty()) return base::fail(usageError("exec needs a command: exec -- COMMAND"));
  if (!o.session.empty() && o.command != "history")
    return base::fail(usageError("--session belongs to the history subcommand"));
  if (!haveState) o.stateDir = defaultStateDir();
  if (!havePlugin) o.plugin = defaultPluginPath();
  return o;
}

std::string defaultStateDir() {
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && x[0] == '/') return base::joinPath(x, "tirn-devhost");
  return base::joinPath(homeDir(), ".local/state/tirn-devhost");
}

std::string defaultPluginPath() {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) return "tirn-terminal";
  self.resize(static_cast<size_t>(n));
  const auto slash = self.rfind('/');
  if (slash == std::string::npos) return "tirn-terminal";
  const std::string dir = self.substr(0, slash);
  std::string beside = dir + "/tirn-terminal";
  const std::string installed = base::joinPath(dir, TIRN_PLUGIN_DIR_FROM_BIN "/tirn-terminal");
  for (const std::string& p : {beside, installed}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return beside;
}

base::Status checkPlugin(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return base::fail(base::Error::make(
        fmt::format("plugin {}: {} (build the tirn-terminal target, or give --plugin PATH)", path, base::errnoText(errno))));
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
    return base::fail(base::Error::make(fmt::format("plugin {}: not an executable file (give --plugin PATH)", path)));
  return {};
}

std::string usageText() {
  return R"(usage: tirn-devhost [OPTIONS] shell
       tirn-devhost [OPTIONS] exec [--] COMMAND [ARG...]
       tirn-devhost [OPTIONS] history [--session ID]
       tirn-devhost policy [--] PROGRAM [ARG...]

A stand-in for the host agent: starts the tirn-terminal plugin on a private
socket, answers its hello and drives its terminal methods. Sessions belong to
the client id "default" and end with the run (the plugin ends with it).

Subcommands:
  shell    An interactive shell through the plugin in this terminal. The
           window size follows this terminal. The run ends when the shell
           does (exit, or Ctrl-D at the prompt).
           Ctrl-] d         detach: the session keeps running, and a list of
                            sessions lets you reattach by number (the output
                            you missed is replayed), open a new session (n)
                            or quit (q, closing every session)
           Ctrl-] Ctrl-]    send Ctrl-] itself
  exec     Runs COMMAND in a fresh session and copies its output to standard
           output until it ends; no terminal needed. The words are quoted for
           the shell one by one, so write sh -c '...' for pipes and the like.
           The command's output and error output both arrive on standard
           output, as a terminal shows them. Its standard input is the
           session's terminal, which gets no input: give a command that reads
           it </dev/null or its input within the command line. The shell must
           be a POSIX one (bash, sh, dash, zsh, ksh).
           Exit status: the command's own. The plugin cannot report it, so
           the shell prints it after the command on a marker line that exec
           removes. 255 when it could not be learned: the shell ended before
           the command did (the command ran exit, say) or the plugin failed.
  history  The input written to earlier sessions, newest first, one chunk a
           line: time, session, sequence number, and the bytes with control
           characters shown as ^X (^M is Enter, ^[ is Escape, ^? is
           Backspace), bytes that are not UTF-8 as \xNN, other unprintable
           characters as \u{XXXX}.
           --session ID     only that session
  policy   Asks the privileged-command catalogue about one command line.

Options (before or after the subcommand):
  --state DIR         state directory of the plugin (history files, the
                      shells' home directory); default:
                      $XDG_STATE_HOME/tirn-devhost, or
                      ~/.local/state/tirn-devhost
  --plugin PATH       the plugin binary; default: tirn-terminal in the
                      directory of tirn-devhost, else the installed one
                      ()" TIRN_PLUGIN_DIR_FROM_BIN R"(/tirn-terminal from there)
  --set NAME=VALUE    a plugin setting, given to it as an environment
                      variable; NAME is one of TIRN_TERMINAL_MAX_SESSIONS,
                      _IDLE_SEC, _SHELL, _REPLAY_BYTES, _HISTORY (on/off),
                      _HISTORY_MAX, _HISTORY_ENTRY_BYTES, _HISTORY_SESSIONS.
                      TIRN_* variables of the environment are not passed on.
  -h, --help          this text

Exit status: 0 on success; 2 for a bad command line or a missing plugin
binary; 1 when the plugin fails or refuses a request (a plugin that died is
reported with its exit status and its last error line). exec returns the
command's status instead, and 255 where the others return 1.

Examples:
  tirn-devhost shell
  tirn-devhost --set TIRN_TERMINAL_SHELL=/bin/sh shell
  tirn-devhost --state /tmp/try --set TIRN_TERMINAL_REPLAY_BYTES=4096 shell
  tirn-devhost exec -- uname -a
  tirn-devhost exec -- sh -c 'ls /etc | wc -l'
  tirn-devhost history
  tirn-devhost history --session t-0123456789abcdef
)";
}

}  // namespace host::devhost
