// Reaching the user's server from a command.
//
// Under the lock of the server directory (server_dir.h) a command connects
// to the socket. When nobody listens there (no socket, or one that a
// crashed server left behind, which is removed) and the command may start
// a server, it starts "tirn-devhost server" with its options and waits
// until that server says it is ready, or why it is not (the plugin that
// died at start, say), then connects. The lock keeps a second command from
// starting a second server meanwhile.
//
// The server runs detached: it is started through host::Process (default
// signals, stdin on /dev/null), forks once more into a session of its own
// and lets the first process exit at once, so it is nobody's child here and
// outlives the command. Its standard error is its log, "server.log" in the
// state directory; its standard output is a pipe to the starting command
// that carries the one word "ready" or the reason it could not start.
#pragma once

#include "base/error.h"
#include "base/fs.h"
#include "devhost/common/plugin_options.h"

namespace devhost {

enum class Reach {
  StartIfNone,   // start a server when none runs
  ExistingOnly,  // fail with ErrNoServer when none runs
};

// "no server is running".
extern const base::Error ErrNoServer;

// A connection to the user's server, started with `opts` when none runs
// and `how` allows it.
base::Result<base::UniqueFd> reachServer(const PluginOptions& opts, Reach how);

}  // namespace devhost
