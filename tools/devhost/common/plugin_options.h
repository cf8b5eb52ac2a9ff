// How the server starts its plugin: what a command that starts a server
// passes on (client/server_start.h) and what the server starts the plugin
// with (server/plugin_link.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace devhost {

struct PluginOptions {
  std::string plugin;    // path of the tirn-terminal binary
  std::string stateDir;  // TIRN_STATE_DIR: history and the shells' home
  // TIRN_TERMINAL_* settings, each NAME and VALUE.
  std::vector<std::pair<std::string, std::string>> settings;
};

}  // namespace devhost
