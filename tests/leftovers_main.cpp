// tirn-leftovers DIR: the last step of ./dev test. Lists every process that
// a run of the binaries built under DIR left behind (its executable lies
// there, or its command line or environment names it) and fails when there
// is one. A server told to stop may still be on its way out, so leftovers
// get a few seconds to end first.
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "support/leftovers.h"
#include "support/test_helpers.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: tirn-leftovers DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  if (testsupport::eventually([&] { return testsupport::processesFrom(dir).empty(); }, std::chrono::seconds(5))) {
    fmt::print("test: no process from {} left running\n", dir);
    return 0;
  }
  fmt::print(stderr, "test: processes from {} still running:\n", dir);
  for (const pid_t pid : testsupport::processesFrom(dir))
    fmt::print(stderr, "  {}\n", testsupport::describeProcess(pid));
  return 1;
}
