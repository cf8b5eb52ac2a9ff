// The one way this project starts a child process: fork and exec with an
// exact argv and environment, chosen standard descriptors, and optionally a
// new session with a controlling terminal.
//
// fork and exec rather than posix_spawn: a spawn facility cannot portably
// make the child a session leader and give it a controlling terminal in the
// same step. Everything the child touches (argument and environment arrays,
// paths, descriptor numbers) is built before the fork; after it the child
// makes only async-signal-safe calls.
//
// Signals: the parent blocks every signal across the fork, so that no
// handler of the parent can run in the child; the child sets every
// disposition back to default and empties its mask before it goes on, and
// the parent restores its own mask right after the fork.
//
// Failures: a step of the child that fails writes {step, errno} into a
// close-on-exec pipe and exits; a successful exec closes the pipe, which the
// parent reads as success. A failed child is reaped before spawnChild
// returns, so a failed start leaves no child and no zombie. The failure names
// the step and the errno; each caller words its own message.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace base {

struct SpawnRequest {
  std::string path;               // executed as it is, without a search of PATH
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the whole environment, NAME=value each
  std::string dir;                // working directory; empty keeps the parent's
  // The child's descriptors 0, 1 and 2; -1 puts /dev/null there. The same
  // descriptor may serve several. Every other descriptor is closed in the
  // child, close-on-exec or not.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // The child leads a new session and process group (setsid).
  bool newSession = false;
  // With newSession, this terminal becomes the child's controlling terminal
  // (TIOCSCTTY, 1); -1 for none. Usually also its standard descriptors.
  int controllingTty = -1;
};

// The step of a start that failed, in the order they are taken.
enum class SpawnStep {
  openNull,     // opening /dev/null for a standard descriptor (parent)
  pipe,         // the report pipe (parent)
  fork,         // (parent)
  descriptors,  // moving the standard descriptors into place (child)
  setsid,       // (child)
  controlling,  // TIOCSCTTY (child)
  chdir,        // (child)
  exec,         // (child)
};

struct SpawnFailure {
  SpawnStep step;
  int code;  // the errno of the failed step
};

// Starts the child described by `req` and returns its pid; the caller reaps
// it. On failure no child is left.
[[nodiscard]] std::expected<pid_t, SpawnFailure> spawnChild(const SpawnRequest& req);

// A null-terminated array of pointers into `v`, for execve; valid while `v`
// lives unchanged.
std::vector<char*> cStringArray(const std::vector<std::string>& v);

}  // namespace base
