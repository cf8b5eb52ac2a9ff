// Command-line parsing by hand: the grammar is small, and the errors must
// name the offending word exactly, in one line.
#include "devhost/cli/options.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "devhost/common/deadlines.h"

namespace devhost {

namespace {

base::Error usageError(std::string text) { return base::Error::make(std::move(text)); }

// A day: longer is a mistake rather than a wait.
constexpr int64_t kMostWaitSeconds = 86400;

const Subcommand* findSubcommand(std::span<const Subcommand> commands, std::string_view w) {
  for (const auto& s : commands)
    if (s.name == w || (!s.alias.empty() && s.alias == w)) return &s;
  return nullptr;
}

// Splits "--name=value" into the name and value; plain "--name" keeps no
// value, and the value is then the next argument.
struct Flag {
  std::string name;
  std::optional<std::string> inlineValue;
};

Flag splitFlag(const std::string& arg) {
  if (arg.starts_with("--")) {
    if (auto eq = arg.find('='); eq != std::string::npos) return {arg.substr(0, eq), arg.substr(eq + 1)};
  } else if (arg.starts_with("-e") && arg.size() > 2) {
    return {"-e", arg.substr(2)};  // -e^a, as getopt takes it
  }
  return {arg, std::nullopt};
}

base::Status addSetting(Options& o, const std::string& assignment) {
  const auto eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0)
    return base::fail(usageError(fmt::format("--set wants NAME=VALUE, not {}", base::quote(assignment))));
  std::string name = assignment.substr(0, eq);
  const auto& known = knownSettings();
  if (std::find(known.begin(), known.end(), name) == known.end()) {
    std::string list;
    for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
    if (!name.starts_with("TIRN_TERMINAL_") && !name.starts_with("TIRN_DEVHOST_"))
      return base::fail(
          usageError(fmt::format("--set takes only TIRN_TERMINAL_* settings, not {}", base::quote(name))));
    return base::fail(usageError(fmt::format("unknown setting {}; known: {}", base::quote(name), list)));
  }
  o.settings.emplace_back(std::move(name), assignment.substr(eq + 1));
  return {};
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace

const std::vector<std::string>& knownSettings() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = {
        "TIRN_TERMINAL_MAX_SESSIONS",
        "TIRN_TERMINAL_IDLE_SEC",
        "TIRN_TERMINAL_SHELL",
        "TIRN_TERMINAL_REPLAY_BYTES",
        "TIRN_TERMINAL_HISTORY",
        "TIRN_TERMINAL_HISTORY_MAX",
        "TIRN_TERMINAL_HISTORY_ENTRY_BYTES",
        "TIRN_TERMINAL_HISTORY_SESSIONS",
        std::string(kScrollbackSetting),
        std::string(kBufferSetting),
        // For tests only: the plugin's and the server's deadlines, shortened.
        "TIRN_TERMINAL_TEST_WRITE_BUDGET_MS",
    };
    n.insert(n.end(), std::begin(kDeadlineSettings), std::end(kDeadlineSettings));
    return n;
  }();
  return names;
}

// The first error is kept and the scan goes on, so that --help anywhere
// before a command line shows the help whatever else is wrong.
base::Result<Options> parseOptions(const std::vector<std::string>& args, std::span<const Subcommand> commands) {
  Options o;
  const Subcommand* command = nullptr;
  bool haveState = false, havePlugin = false, haveEscape = false;
  std::vector<std::string> webOnly;  // the options given that belong to web
  std::optional<base::Error> firstError;
  auto fail = [&](base::Error e) {
    if (!firstError) firstError = std::move(e);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool commandNext = command != nullptr && command->takesCommand;
    if (commandNext && arg == "--") {
      o.execArgs.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      continue;
    }
    if (arg == "--version" || arg == "--nested" || arg == "-n") {
      (arg == "--version" ? o.version : arg == "--nested" ? o.nested : o.noInput) = true;
      continue;
    }
    if (arg == "--plugin-home") {
      o.pluginHome = true;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      Flag f = splitFlag(arg);
      if ((f.name == "--insecure-http" || f.name == "--link") && !f.inlineValue) {
        (f.name == "--link" ? o.link : o.insecureHttp) = true;
        webOnly.push_back(f.name);
        continue;
      }
      const bool takesValue = f.name == "--state" || f.name == "--plugin" || f.name == "--set" ||
                              f.name == "--session" || f.name == "--listen" || f.name == "--tls-cert" ||
                              f.name == "--tls-key" || f.name == "--wait" || f.name == "-e" || f.name == "--escape";
      if (!takesValue) {
        fail(usageError(fmt::format("unknown option {}", base::quote(arg))));
        continue;
      }
      std::string value;
      if (f.inlineValue) {
        value = *f.inlineValue;
      } else {
        if (i + 1 >= args.size()) {
          fail(usageError(fmt::format("{} needs a value", f.name)));
          break;
        }
        value = args[++i];
      }
      if (f.name == "--state") {
        if (base::trimSpace(value).empty()) fail(usageError("--state needs a directory"));
        o.stateDir = value;
        haveState = true;
      } else if (f.name == "--plugin") {
        o.plugin = value;
        havePlugin = true;
      } else if (f.name == "--set") {
        if (auto st = addSetting(o, value); !st) fail(st.error());
      } else if (f.name == "--wait") {
        const auto n = base::parseInt64(value);
        if (!n || *n < 0 || *n > kMostWaitSeconds)
          fail(usageError(fmt::format("--wait wants a whole number of seconds from 0 to {}, not {}", kMostWaitSeconds,
                                      base::quote(value))));
        else o.waitSeconds = static_cast<int>(*n);
        o.waitGiven = true;
      } else if (f.name == "--listen") {
        if (value.empty()) fail(usageError("--listen needs ADDR:PORT"));
        else o.listen = value;
        webOnly.push_back(f.name);
      } else if (f.name == "--tls-cert" || f.name == "--tls-key") {
        if (value.empty()) fail(usageError(fmt::format("{} needs a file", f.name)));
        (f.name == "--tls-cert" ? o.tlsCert : o.tlsKey) = value;
        webOnly.push_back(f.name);
      } else if (f.name == "-e" || f.name == "--escape") {
        auto key = parseEscapeKey(value);
        if (!key) fail(base::prefix(f.name, key.error()));
        else o.escape = *key;
        haveEscape = true;
      } else {
        o.session = value;
      }
      continue;
    }
    if (command == nullptr) {
      command = findSubcommand(commands, arg);
      if (command == nullptr) fail(usageError(fmt::format("unknown subcommand {}", base::quote(arg))));
      continue;
    }
    if (commandNext) {
      o.execArgs.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
      break;
    }
    if (o.target.empty() && command->maxArgs > 0) {
      o.target = arg;
      continue;
    }
    fail(usageError(fmt::format("unexpected argument {}", base::quote(arg))));
  }
  if (o.help) {
    if (command != nullptr) o.command = command->name;
    return o;
  }
  if (o.version) return o;
  if (firstError) return base::fail(*firstError);
  if (command == nullptr) command = &commands.front();
  o.command = command->name;
  // The environment's escape key matters only to a command that shows a
  // session; another one runs whatever it holds.
  if (const char* e = std::getenv(kEscapeEnv); !haveEscape && e != nullptr && *e != '\0') {
    auto key = parseEscapeKey(e);
    if (key) o.escape = *key;
    else if (command->showsSession) return base::fail(base::prefix(kEscapeEnv, key.error()));
  }
  if (o.target.empty() && command->minArgs > 0)
    return base::fail(
        usageError(fmt::format("{} needs a session: {} N|ID (tirn-devhost ls lists them)", o.command, o.command)));
  if (o.command == "exec" && o.execArgs.empty()) return base::fail(usageError("exec needs a command: exec -- COMMAND"));
  if (o.command == "policy" && o.execArgs.empty())
    return base::fail(usageError("policy needs a command: policy -- PROGRAM [ARG...]"));
  if (!o.session.empty() && o.command != "history")
    return base::fail(usageError("--session belongs to the history subcommand"));
  if (!webOnly.empty() && o.command != "web")
    return base::fail(usageError(fmt::format("{} belongs to the web subcommand", webOnly.front())));
  if (o.tlsCert.empty() != o.tlsKey.empty()) return base::fail(usageError("--tls-cert and --tls-key go together"));
  if (o.link && (!o.listen.empty() || !o.tlsCert.empty() || o.insecureHttp))
    return base::fail(usageError("web --link asks the running console for a URL and takes no other web option"));
  if (o.waitGiven && o.command != "exec") return base::fail(usageError("--wait belongs to the exec subcommand"));
  if (o.noInput && o.command != "exec") return base::fail(usageError("-n belongs to the exec subcommand"));
  o.stateGiven = haveState;
  o.pluginGiven = havePlugin;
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
    return base::fail(base::Error::make(fmt::format(
        "plugin {}: {} (build the tirn-terminal target, or give --plugin PATH)", path, base::errnoText(errno))));
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
    return base::fail(base::Error::make(fmt::format("plugin {}: not an executable file (give --plugin PATH)", path)));
  return {};
}

namespace {

// The list of subcommands: the name in a column of its own, or on a line
// of its own when it is too wide; the paragraph beside it.
std::string subcommandList(std::span<const Subcommand> commands) {
  constexpr std::string_view kIndent = "           ";
  std::string out;
  for (const Subcommand& s : commands) {
    if (s.synopsis.empty()) continue;
    out += s.name.size() < 8 ? fmt::format("  {:<9}", s.name) : fmt::format("  {}\n{}", s.name, kIndent);
    for (size_t at = 0; at < s.help.size();) {
      const size_t nl = std::min(s.help.find('\n', at), s.help.size());
      if (at > 0) out += kIndent;
      out += s.help.substr(at, nl - at);
      out += '\n';
      at = nl + 1;
    }
  }
  return out;
}

std::string usageLines(std::span<const Subcommand> commands) {
  std::string out;
  for (const Subcommand& s : commands)
    if (!s.synopsis.empty()) out += fmt::format("{}tirn-devhost {}\n", out.empty() ? "usage: " : "       ", s.synopsis);
  return out;
}

}  // namespace

std::string subcommandHelp(std::span<const Subcommand> commands, std::string_view command) {
  for (const Subcommand& s : commands) {
    if (s.name != command || s.synopsis.empty()) continue;
    std::string help(s.help);
    if (!help.ends_with('\n')) help += '\n';
    return fmt::format("usage: tirn-devhost {}\n\n{}\nThe options and the other subcommands: tirn-devhost --help\n",
                       s.synopsis, help);
  }
  return usageText(commands);
}

std::string versionText() { return "tirn-devhost " TIRN_VERSION "\n"; }

std::string usageText(std::span<const Subcommand> commands) {
  return usageLines(commands) + R"(
A stand-in for the host agent. The first command that needs the plugin
starts a server in the background (one per user, as tmux does): it starts
the tirn-terminal plugin on a private socket, answers its hello and serves
every later command. Sessions live in the server, so they outlive the
terminal and the command that opened them; all belong to the client id
"default". The server ends when its last session has ended and no command
is connected, on kill-server, or when the plugin dies (every connected
command is told why). It listens in $XDG_RUNTIME_DIR/tirn-devhost, else
/tmp/tirn-devhost-UID, and logs to server.log in the state directory.

Subcommands:
)" + subcommandList(commands) +
         R"usage(
Options (before or after the subcommand; for exec and policy, "--" or the
first word that is not an option begins the command line) take effect when
a server starts.
A running server that was started with other ones is restarted with these
when it has no live session and no other command connected; otherwise the
command is refused, naming both (kill-server ends the old server).
  --state DIR         state directory of the plugin (history files, its
                      shells' private home directory) and of the server's log;
                      default: $XDG_STATE_HOME/tirn-devhost, or
                      ~/.local/state/tirn-devhost. It, its home and its
                      history must be real directories of yours that
                      group and others cannot write (a fixed name under
                      /tmp is not: use "$(mktemp -d)"); otherwise nothing
                      starts
  --plugin PATH       the plugin binary; default: tirn-terminal in the
                      directory of tirn-devhost, else the installed one
                      ()usage" TIRN_PLUGIN_DIR_FROM_BIN R"usage(/tirn-terminal from there)
  --set NAME=VALUE    a plugin setting, given to it as an environment
                      variable; NAME is one of TIRN_TERMINAL_MAX_SESSIONS,
                      _IDLE_SEC, _SHELL, _REPLAY_BYTES, _HISTORY (on/off),
                      _HISTORY_MAX, _HISTORY_ENTRY_BYTES, _HISTORY_SESSIONS.
                      TIRN_* variables of the environment are not passed on.
                      The plugin is started with TIRN_TERMINAL_MAX_SESSIONS=16
                      (the most it allows) unless one is given.
  --plugin-home       the plugin's own shells in its private home
                      (STATE/home) instead of your login shell in your home
  -e KEY, --escape KEY
                      new and attach: the escape key, a control key as ^a
                      or ^], or none; default: TIRN_DEVHOST_ESCAPE, else ^]
  --nested            new and attach: open inside a tirn-devhost session
  -n                  exec: the command gets no input
  -h, --help          this text; SUBCOMMAND --help: that one's
  --version           the version

Sessions run your login shell from the password database (or the one
TIRN_TERMINAL_SHELL names) as a login shell, with your HOME, starting in
the directory where the command that created them ran (for the web
console's, where tirn-devhost web ran). The plugin starts the login helper
tirn-devhost-login, installed beside tirn-devhost, as each session's shell;
it asks the server for your home and that directory and becomes the shell.
The plugin and its shells get the environment of the command that started
the server, and the shells TIRN_DEVHOST (the server's socket), by which a
tirn-devhost run inside one knows it.

Exit status: 0 on success; 2 for a bad command line or a missing plugin
binary; 1 when the server or the plugin fails or refuses a request (a
plugin that died is reported with its exit status and its last error line),
or there is no server for attach, kill or kill-server. exec returns the
command's status instead, and 125 where the others return 1 (see exec).

Examples:
  tirn-devhost
  tirn-devhost --set TIRN_TERMINAL_SHELL=/bin/sh
  tirn-devhost ls
  tirn-devhost attach 2
  tirn-devhost kill t-0123456789abcdef
  tirn-devhost --state "$(mktemp -d)" --set TIRN_TERMINAL_REPLAY_BYTES=4096 new
  tirn-devhost exec -- uname -a
  tirn-devhost exec -- sh -c 'ls /etc | wc -l'
  tirn-devhost history
  tirn-devhost history --session t-0123456789abcdef
  tirn-devhost web
  tirn-devhost web --listen 127.0.0.1:8022
  tirn-devhost web --link
  tirn-devhost web --listen 0.0.0.0:8443 --tls-cert cert.pem --tls-key key.pem
  tirn-devhost policy -- systemctl is-active nginx
  tirn-devhost kill-server
)usage";
}

}  // namespace devhost
