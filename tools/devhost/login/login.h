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

namespace devhost {

// The helper's whole run: returns only when the shell cannot be started,
// with the exit status.
int runLogin();

}  // namespace devhost
