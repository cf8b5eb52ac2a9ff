// The part of a creating client's environment that its new sessions get,
// as ssh passes TERM and tmux's update-environment passes the rest: the
// terminal's type and colours, the agent and display to reach, and the
// locale. The server starts its plugin once, with the environment of the
// command that started it; these are the variables that differ from one
// creator to the next and that programs in the session need to be the
// creator's. They travel to the server (devhost.start_env) and on to the
// login helper, which sets them in the shell's environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace devhost {

// Whether NAME is passed from a creator to its sessions: TERM, COLORTERM,
// SSH_AUTH_SOCK, SSH_CONNECTION, DISPLAY, WAYLAND_DISPLAY, XAUTHORITY,
// LANG, LANGUAGE and LC_*.
bool passedToSessions(std::string_view name);

// The "NAME=VALUE" entries of `environ` that passedToSessions() takes, in
// order.
std::vector<std::string> creatorEnvironment(char** environ);

// The environment of a web page's sessions: creatorEnvironment(environ)
// with TERM=xterm-256color and COLORTERM=truecolor, what xterm.js is.
std::vector<std::string> pageEnvironment(char** environ);

// `entries` without those that are not "NAME=VALUE" of a passed NAME.
std::vector<std::string> onlyPassed(std::vector<std::string> entries);

}  // namespace devhost
