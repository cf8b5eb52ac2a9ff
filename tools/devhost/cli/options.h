// The command line of tirn-devhost: one subcommand (new when none is
// given) and the settings that every subcommand shares. Options may stand
// before or after the subcommand; for exec and policy, "--" or the first
// word that is not an option begins the command, and everything after it
// belongs to the command. -h or --help before the command shows the help
// (that subcommand's when one is named), whatever else the line holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devhost/term/detach_key.h"

namespace devhost {

// How long exec waits for a free session slot when --wait does not say.
inline constexpr int kDefaultWaitSeconds = 5;

struct Options {
  // the name of a subcommand (the first one's when none is given, the
  // name for an alias); empty with --help
  std::string command;
  bool help = false;
  bool version = false;                                       // --version
  std::vector<std::string> execArgs;                          // exec, policy: the command and its arguments
  std::string session;                                        // history --session
  std::string listen;                                         // web --listen ADDR:PORT, empty for the default
  std::string tlsCert, tlsKey;                                // web --tls-cert FILE --tls-key FILE
  bool insecureHttp = false;                                  // web --insecure-http
  bool link = false;                                          // web --link: a new URL of the running console
  int waitSeconds = kDefaultWaitSeconds;                      // exec --wait: for a free session slot
  bool waitGiven = false;                                     // --wait was given
  std::string target;                                         // attach [N|ID], kill N|ID
  std::string stateDir;                                       // --state, else the default
  std::string plugin;                                         // --plugin, else the default
  std::vector<std::pair<std::string, std::string>> settings;  // --set, in order
  bool pluginHome = false;                                    // --plugin-home
  bool stateGiven = false;                                    // --state was given
  bool pluginGiven = false;                                   // --plugin was given
  // new, attach: the escape key (-e, else TIRN_DEVHOST_ESCAPE, else
  // Ctrl-]); nullopt for none
  std::optional<char> escape = kEscapeKey;
  bool nested = false;   // --nested: new and attach inside a session of ours
  bool noInput = false;  // exec -n: the command gets no input
};

// Where a person sets the escape key for good.
inline constexpr const char* kEscapeEnv = "TIRN_DEVHOST_ESCAPE";

// One subcommand: its names, its words, what it needs and what runs it.
// The table of them is cmd/commands.h; the parser and the help take it as
// it is given, so that one table says all of it.
struct Subcommand {
  std::string_view name;
  std::string_view alias;     // another name that means the same, or empty
  std::string_view synopsis;  // the help's usage line after "tirn-devhost "; empty: not listed
  size_t minArgs = 0;         // words after it (a session: attach, kill)
  size_t maxArgs = 0;
  bool takesCommand = false;  // the words after it are a command line of their own (exec, policy)
  bool startsPlugin = false;  // the plugin binary must be there
  bool showsSession = false;  // takes over this terminal (new, attach): the escape key
  int (*run)(const Options&) = nullptr;
  std::string_view help;  // its paragraph in the help, lines ending in "\n"
};

// The TIRN_TERMINAL_* settings the plugin reads and the server's own
// scrollback; --set accepts these only.
const std::vector<std::string>& knownSettings();
// The lines each session's screen keeps in the server once they have
// scrolled off (0 to kMaxScrollback, else the default of 2000), and
// "off" for a server that keeps no screens (an attach then replays the
// output the plugin keeps, as a relay does; for comparisons).
inline constexpr std::string_view kScrollbackSetting = "TIRN_DEVHOST_SCROLLBACK";
inline constexpr int64_t kMaxScrollback = 100000;
// The bytes of each session's newest output that the server keeps for its
// clients (a client further behind has lost what went before): a number
// of bytes, with K or M after it for KiB or MiB.
inline constexpr std::string_view kBufferSetting = "TIRN_DEVHOST_BUFFER";

// Parses the arguments after the program name. A bad command line fails with
// a one-line message for a person (the caller prints it and exits with
// status 2). Defaults are filled in for --state and --plugin.
// `commands` is the table of subcommands; the first is the one when none
// is given.
base::Result<Options> parseOptions(const std::vector<std::string>& args, std::span<const Subcommand> commands);

// The default state directory: $XDG_STATE_HOME/tirn-devhost when that is an
// absolute path, else ~/.local/state/tirn-devhost.
std::string defaultStateDir();
// The plugin when --plugin is not given: tirn-terminal beside the running
// executable (/proc/self/exe), as in a build tree, else the installed one,
// found from the executable's directory by the relative path
// TIRN_PLUGIN_DIR_FROM_BIN that the build sets. When neither is an
// executable file, the first, so that the error names where a build puts it.
std::string defaultPluginPath();
// Fails with a one-line message when `path` is not an executable file.
base::Status checkPlugin(const std::string& path);

// The --help text, examples included: the synopsis and the list of
// subcommands from `commands`.
std::string usageText(std::span<const Subcommand> commands);
// SUB --help: the usage line and paragraph of `command` in `commands`.
std::string subcommandHelp(std::span<const Subcommand> commands, std::string_view command);
// --version: "tirn-devhost VERSION".
std::string versionText();

}  // namespace devhost
