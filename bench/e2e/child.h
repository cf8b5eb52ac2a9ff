// Child processes of the end-to-end harness and of its raw helper: start a
// program with chosen standard descriptors (or on a fresh pseudo-terminal as
// its controlling terminal), read how much processor time a process has
// used, wait with a bound, and end it.
//
// Processor time is read from /proc/<pid>/task/*/schedstat (nanoseconds of
// run time per thread, summed) so that short runs are not rounded to clock
// ticks. A child that has exited can still be read before it is reaped:
// waitExited() waits without reaping for exactly that reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// Nanoseconds on the monotonic clock, comparable between processes.
int64_t monoNs();

struct Spawn {
  std::vector<std::string> argv;    // argv[0] is the program, run as given (no PATH search)
  std::vector<std::string> env;     // the whole environment
  int in = -1, out = -1, err = -1;  // -1: /dev/null
  // When set, the child starts a new session and opens this pseudo-terminal
  // slave as its controlling terminal on descriptors 0, 1 and 2 (in/out/err
  // are then ignored).
  std::string ttyPath;
};

class Child {
 public:
  static base::Result<Child> start(const Spawn& s);
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a child still running.
  ~Child();

  pid_t pid() const { return pid_; }
  // Waits up to `limit` for the child to exit, without reaping it, so that
  // its figures in /proc stay readable; false when it is still running.
  bool waitExited(std::chrono::milliseconds limit);
  // Reaps the child (killing it first when `kill`); returns the wait status.
  int reap(bool kill);
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  bool reaped_ = true;
};

// Run time of every thread of `pid` in nanoseconds; nullopt when the process
// is gone.
std::optional<int64_t> cpuNs(pid_t pid);
// Page faults of `pid` so far (minor and major, every thread); nullopt when
// the process is gone.
std::optional<int64_t> pageFaults(pid_t pid);
// The processes whose parent chain leads to `root` (not `root` itself) and
// whose command name starts with `comm` (empty: any).
std::vector<pid_t> descendants(pid_t root, const std::string& comm);
// The command name of `pid` ("" when gone).
std::string commName(pid_t pid);

// A pair of pipe ends, both close-on-exec.
struct Pipe {
  base::UniqueFd read, write;
  static base::Result<Pipe> make();
};

// Runs a program to its end with output discarded; fails on a non-zero
// exit, a failed start or a run longer than `limit`.
base::Status runQuiet(std::vector<std::string> argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit);

// The current environment, "KEY=VALUE" each.
std::vector<std::string> inheritedEnv();

}  // namespace e2e
