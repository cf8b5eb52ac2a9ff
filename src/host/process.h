// Child processes for the host side: start a program with an exact argv,
// environment and standard descriptors, wait for it with a bound, kill it.
//
// The start is base::spawnChild (base/spawn.h): the child begins with
// default signal dispositions and an empty signal mask, stdin on /dev/null
// and no descriptor besides 0..2, and a failed exec leaves no child and no
// zombie behind.
//
// A Process signals its child only while it has not been reaped: after the
// reap the id may already belong to someone else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace host {

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // the exit code, -1 when killed by a signal
  int signal = 0;  // the killing signal, 0 when it exited

  bool exited() const { return signal == 0; }
  // "exit status 1", or "signal: killed".
  std::string text() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct SpawnOptions {
  std::string path;               // the program, run as it is (no PATH search)
  std::vector<std::string> args;  // after argv[0], which is `path`
  std::vector<std::string> env;   // the whole environment, "KEY=VALUE" each
  int stdoutFd = -1;              // -1: /dev/null
  int stderrFd = -1;              // -1: /dev/null
  // The child leads a new session and so a process group of its own, and
  // kill() ends the whole group: what the child started in it goes too.
  bool newSession = false;
};

class Process {
 public:
  // Starts the child. A program that cannot be executed fails with
  // "fork/exec <path>: <reason>".
  static base::Result<Process> spawn(const SpawnOptions& opts);

  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills and reaps a child that is still running.
  ~Process();

  pid_t pid() const { return pid_; }
  // The status once reaped, without waiting.
  std::optional<ExitStatus> poll();
  // Waits up to `timeout` for the child to end; fails with
  // "process <pid> still running after <ms> ms" when it has not.
  base::Result<ExitStatus> wait(std::chrono::milliseconds timeout);
  // SIGKILL, unless the child has already been reaped: to its process
  // group when it leads one (SpawnOptions::newSession).
  void kill();
  // A descriptor that becomes readable when the child ends (a pidfd), or -1
  // where the kernel offers none.
  int exitFd() const { return pidfd_.get(); }

 private:
  Process() = default;
  void release();
  pid_t pid_ = -1;
  bool group_ = false;
  base::UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

// The current process's environment, "KEY=VALUE" each.
std::vector<std::string> currentEnviron();
// Sets KEY to `value` in `env`, replacing an earlier setting.
void setEnv(std::vector<std::string>& env, std::string_view key, std::string_view value);
// Removes every setting of KEY from `env`.
void unsetEnv(std::vector<std::string>& env, std::string_view key);

}  // namespace host
