// How the server starts its plugin: what a command that starts a server
// passes on (client/server_start.h) and what the server starts the plugin
// with (server/plugin_link.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devhost {

// The variable the server adds to its plugin's environment, and so to
// every shell of its sessions, with the server's socket as its value: a
// tirn-devhost run inside a session knows it by that, as tmux's clients
// know theirs by TMUX.
inline constexpr char kSessionEnv[] = "TIRN_DEVHOST";

// The setting that bounds the plugin's sessions; the most it allows, which
// the server asks for unless a setting says otherwise; and the plugin's own
// default, which it takes for a value it cannot read (zero, negative,
// malformed).
inline constexpr std::string_view kMaxSessionsSetting = "TIRN_TERMINAL_MAX_SESSIONS";
inline constexpr int kMaxSessions = 16;
inline constexpr int kPluginDefaultSessions = 4;

// The login helper, "tirn-devhost-login" beside the running executable
// (where the build and the package put it): the program the server's
// plugin starts as every session's shell, which becomes the user's login
// shell (login/login.h).
std::string loginHelperPath();

struct PluginOptions {
  std::string plugin;    // path of the tirn-terminal binary
  std::string stateDir;  // TIRN_STATE_DIR: history and the shells' home
  // TIRN_TERMINAL_* settings, each NAME and VALUE.
  std::vector<std::pair<std::string, std::string>> settings;
  // Keep the plugin's own shells in its private home (--plugin-home)
  // rather than the user's login shell through the login helper.
  bool pluginHome = false;
};

}  // namespace devhost
