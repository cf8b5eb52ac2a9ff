// What a test leaves running ends with the test, whatever became of it: a
// failed SetUp, a failed assertion, a client that never ended.
//
// Processes are found by what they carry, not by a remembered id (ids come
// round again quickly): every process other than this one whose command
// line or initial environment names the test's private directory is the
// test's. tirn-devhost clients, servers and plugins name it in --state,
// XDG_RUNTIME_DIR or TIRN_STATE_DIR; tmux servers in -S; the scripts a
// tmux pane runs in their path.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// The processes, other than this one, whose command line or initial
// environment holds `text`.
std::vector<pid_t> processesNaming(const std::string& text);

// The processes, other than this one, whose executable lies under `dir`
// (one deleted since it started too), or that name it as processesNaming
// does: what a run of the binaries built in `dir` may have left.
std::vector<pid_t> processesFrom(const std::string& dir);

// "pid command line" of `pid`.
std::string describeProcess(pid_t pid);

// SIGKILLs every process that names a path inside `dir`, again until
// none is left or 10 s have passed; returns what was found first (empty
// when nothing was left), as "pid command line" each.
std::vector<std::string> killProcessesNaming(const std::string& dir);

// The devhost of one test: its private directory `dir` and the runtime
// directory (XDG_RUNTIME_DIR) `runDir` its commands use. end(), also run by
// the destructor, stops the server of `runDir` with `devhost kill-server`
// when its socket is there, then kills whatever still names `dir`.
class DevhostScope {
 public:
  DevhostScope(std::string devhost, std::string dir, std::string runDir);
  DevhostScope(const DevhostScope&) = delete;
  DevhostScope& operator=(const DevhostScope&) = delete;
  ~DevhostScope() { end(); }

  // Idempotent; returns what had to be killed, as killProcessesNaming.
  std::vector<std::string> end();

 private:
  std::string devhost_, dir_, runDir_;
};

}  // namespace testsupport
