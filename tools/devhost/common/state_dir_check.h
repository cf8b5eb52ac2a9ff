// Directories that hold what runs as this user, checked as sshd's
// StrictModes checks ~/.ssh before it trusts a key in it.
//
// The shells start with HOME in the state directory's "home", so whoever
// could write there (or had made the directory first, under a shared
// /tmp) would have a .bashrc run as this user; the server's log and the
// plugin's history live beside it. So:
// - The state directory, its "home" and its "history" must each be a real
//   directory (not a symbolic link) owned by this user, with no write bit
//   for group or others.
// - Every directory on the way from "/" to the state directory must belong
//   to root or this user and be writable by no one else, unless it is
//   sticky (/tmp): otherwise another user could rename the checked
//   directory away and put one of theirs at its name after the check. A
//   symbolic link on the way is followed only when it belongs to root or
//   this user, and the directories its target passes through are checked
//   the same way.
// - Every entry of "home" and "history" (a dot file that a shell runs, a
//   history file that the plugin loads) must belong to this user and, but
//   for a symbolic link, be writable by no one else.
// Otherwise the command refuses, naming the path and what is wrong, and
// starts nothing.
//
// The walk opens each directory relative to the one before it with
// O_NOFOLLOW and checks what it opened, not a name looked up again, and
// hands back the state directory's descriptor: the devhost's own files
// there (the log) are opened relative to it. The plugin and the shells get
// the path, which the checks above keep from changing under them.
//
// The runtime directory of the server's socket (server_dir.h) passes the
// same checks with every bit for group and others closed.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace devhost {

// Which permission bits of group and others the directory may not have.
enum class DirRule {
  NoWrites,  // state directories: 022
  NoAccess,  // the socket's directory: 077
};

// Opens the absolute `path` (O_PATH) after checking the directories on the
// way to it as above, and `path` itself: it fails with "<path> is not a
// private directory of this user: <why> (it must be ...)" unless it is a
// real directory owned by this process's real user with none of the bits
// `rule` forbids, and with "<path> is not safe from other users: <dir>
// <why> (...)" for a directory on the way.
base::Result<base::UniqueFd> openOwnDir(const std::string& path, DirRule rule);

// Creates the state directory (its parents too, 0700) and its "home" and
// "history" (0700) where missing, checks the three, what leads to them and
// what "home" and "history" hold, and returns the state directory's
// descriptor. `stateDir` is an absolute path.
base::Result<base::UniqueFd> prepareStateDir(const std::string& stateDir);

}  // namespace devhost
