// Directories that hold what runs as this user, checked as sshd's
// StrictModes checks ~/.ssh before it trusts a key in it.
//
// The shells start with HOME in the state directory's "home", so whoever
// could write there (or had made the directory first, under a shared
// /tmp) would have a .bashrc run as this user; the server's log and the
// plugin's history live beside it. So the state directory, its "home" and
// its "history" must each be a real directory (lstat: not a symbolic link)
// owned by this user, with no write bit for group or others; otherwise the
// command refuses, naming the path and what is wrong, and starts nothing.
// The runtime directory of the server's socket (server_dir.h) passes the
// same check with every bit for group and others closed.
//
// Inside directories that passed, nobody else can plant a name, and the
// files the devhost opens there are opened with O_NOFOLLOW all the same.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace devhost {

// Which permission bits of group and others the directory may not have.
enum class DirRule {
  NoWrites,  // state directories: 022
  NoAccess,  // the socket's directory: 077
};

// Fails with "<path> is not a private directory of this user: <why> (it
// must be ...)" unless `path` is a real directory owned by this process's
// real user with none of the bits `rule` forbids.
base::Status checkOwnDir(const std::string& path, DirRule rule);

// Creates the state directory (its parents too, 0700) and its "home" and
// "history" (0700) where missing, and checks the three. `stateDir` is an
// absolute path.
base::Status prepareStateDir(const std::string& stateDir);

}  // namespace devhost
