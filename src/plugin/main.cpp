// tirn-terminal: the process entry. Everything the process does lives in
// run(); main only builds the logger and turns run's error into the one
// error line and exit status 1.
#include <malloc.h>

#include <csignal>
#include <cstdlib>

#include "plugin/logger.h"
#include "plugin/run.h"
// The SDK's privileged-command catalogue is part of the process's start-up
// state: including it builds it, once, before main runs.
#include "rootpolicy/rootaction.h"

int main() {
  // A read of bulk output builds answers of up to a few MiB (the bytes, their
  // base64, the frame) many times a second. glibc would map each anew, or
  // trim the heap under it once freed, and fault every page in again for the
  // next; kept on the heap, answers reuse the same pages. The same settings
  // as the devhost's: up to 64 MiB of freed heap may stay resident after a
  // burst, idle memory at start is unchanged.
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // One heap for every thread: each session's drain would otherwise get an
  // arena of its own and keep its freed MiB there, out of reach of the other
  // sessions (16 sessions that printed a burst held 32 MiB more).
  ::mallopt(M_ARENA_MAX, 1);
  // The host socket is written with MSG_NOSIGNAL; standard error may be a
  // pipe whose reader went away, and that must not kill the process either.
  // Shells start with default dispositions again.
  (void)std::signal(SIGPIPE, SIG_IGN);
  const char* level = std::getenv("TIRN_LOG_LEVEL");
  const base::Logger log = plugin::newLogger(level ? level : "");
  if (auto s = plugin::run(log); !s) {
    log.error("插件退出", {{"err", s.error().text()}});
    return 1;
  }
  return 0;
}
