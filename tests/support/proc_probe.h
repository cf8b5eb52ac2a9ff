// What /proc tells about a running process, for the robustness tests: its
// open descriptors, threads, resident memory and children, and which
// processes carry a given environment entry.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Entries of /proc/<pid>/fd; -1 when the process cannot be read.
int openFDs(pid_t pid);
// Entries of /proc/<pid>/task (the live threads); -1 when unreadable.
int threadCount(pid_t pid);
// VmRSS of /proc/<pid>/status in KiB; -1 when unreadable.
int64_t rssKB(pid_t pid);
// The direct children of every thread of `pid`.
std::vector<pid_t> childrenOf(pid_t pid);
// Every process whose initial environment holds exactly `entry`
// ("NAME=value"); needs the right to read other processes' environ (root
// reads all).
std::vector<pid_t> processesWithEnv(const std::string& entry);
// The NUL-separated entries of /proc/<pid>/environ.
std::vector<std::string> environOf(pid_t pid);
// Whether a process with this id exists and is not a zombie.
bool alive(pid_t pid);

// Names in `dir` (no "." or ".."), sorted; empty when unreadable.
std::vector<std::string> dirNames(const std::string& dir);

}  // namespace testsupport
