// Running other programs from a test: one to its end with its output
// captured, and finding an installed one (tmux, vim, ...) so that a test
// that needs it can skip cleanly where it is missing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/tempdir.h"

namespace testsupport {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with the test's environment (plus `env`,
// NAME=VALUE each), standard input on /dev/null, and its output captured
// in files of `dir`, or its standard output on `stdoutFd` when one is
// given. It leads a process group of its own, so a command that does not
// end takes its group along. A program that cannot start or does not end
// within `limit` fails the test and returns status -1.
Ran run(const host::TempDir& dir, const std::string& path, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {}, int stdoutFd = -1,
        std::chrono::milliseconds limit = std::chrono::seconds(60));

// The path of program `name` in PATH (or /usr/bin:/bin without one); empty
// when it is not installed.
std::string findProgram(const std::string& name);

}  // namespace testsupport
