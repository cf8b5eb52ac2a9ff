// The server's one plugin: tirn-terminal started through src/host with the
// environment the options give, its hello answered; and the words for how a
// plugin ended, which every client of the server is told.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devhost/common/plugin_options.h"
#include "host/plugin.h"

namespace devhost {

// Longer than any single request can take inside the plugin: a write may
// wait 64 x 100 ms for a full terminal, a close 3 s + 1 s for a stubborn
// shell.
inline constexpr std::chrono::milliseconds kPluginCallTimeout{15000};

// Starts the plugin with the current environment (less any TIRN_*
// variable), TIRN_DEVHOST (kSessionEnv: `serverSocket`), TIRN_STATE_DIR and
// the settings, and completes the hello. A plugin that died on the way
// fails with "the plugin exited (<ending>)".
base::Result<host::Plugin> startPlugin(const PluginOptions& opts, std::string_view serverSocket);

// "the plugin exited (exit status 3: <last stderr line>)" once the plugin
// has ended (waiting up to a second for it to become reapable), else
// nothing.
std::optional<std::string> pluginExitText(host::Plugin& p);

// How a plugin that failed to start or went away ended, for messages: "exit
// status 3: <last stderr line>" (the line part only when there is one).
std::string pluginEnding(const host::ExitStatus& st, std::string_view stderrText);

}  // namespace devhost
