// The login helper, tirn-devhost-login: the program that the server's
// plugin starts as every session's shell (server/logins.cpp). The plugin
// gives its shells its private home and its own directory; the helper asks
// the server, over the server's socket and under the session id the plugin
// put in TIRN_TERMINAL_SESSION, for the user's home, the directory the
// session's creator asked for and the login shell, changes to that
// directory and becomes that shell as a login shell ("-bash"), with HOME,
// SHELL, USER, LOGNAME and PWD set as a login sets them. The rest of the
// environment passes as the plugin gave it.
//
// When the server cannot tell (a helper started by hand, a server that
// went away), the helper says why on the terminal and starts the user's
// shell from the password database in the home directory all the same, so
// that a session is never left without a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devhost/common/server_wire.h"

namespace devhost {

// Asks the server at `socketPath` for the login of `session`.
base::Result<wire::LoginResult> askLogin(const std::string& socketPath, const std::string& session);

// `env` with what a login sets: HOME and SHELL from `login`, USER and
// LOGNAME as `user` (when not empty), PWD as `dir`, and no OLDPWD.
std::vector<std::string> loginEnv(std::vector<std::string> env, const wire::LoginResult& login, std::string_view dir,
                                  std::string_view user);

// Argument zero of a login shell: "-" and the shell's file name.
std::string loginArgv0(std::string_view shell);

// The helper's whole run: returns only when the shell cannot be started,
// with the exit status.
int runLogin();

}  // namespace devhost
