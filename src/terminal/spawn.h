// Starting a shell's process: a child that leads a new session with the
// given terminal as its controlling terminal and as its only descriptors.
//
// fork and exec rather than posix_spawn: a spawn facility cannot portably
// make the child a session leader and give it a controlling terminal in the
// same step. Everything the child needs (argument and environment arrays,
// paths) is built before the fork; after it the child makes only
// async-signal-safe calls.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace terminal {

struct spawnRequest {
  std::string path;               // absolute; executed without a search
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // NAME=value, as the child gets them
  std::string dir;                // working directory
  int tty = -1;                   // the slave: descriptors 0, 1, 2 and the controlling terminal
};

// Starts the child: default signal dispositions and an empty signal mask,
// setsid, the tty on 0..2 and made controlling (TIOCSCTTY, 1), every other
// descriptor closed, chdir, execve. Returns its pid. If any step fails,
// the child reports it through a close-on-exec pipe and is reaped before
// this returns the error ("chdir <dir>: ...", "exec <path>: ...", ...), so a
// failed start leaves no child and no zombie.
base::Result<pid_t> spawnChild(const spawnRequest& req);

}  // namespace terminal
