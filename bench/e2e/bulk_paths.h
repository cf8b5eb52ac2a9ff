// The bulk-output paths that more than one section drives: the raw pty
// reader, script(1) and the plugin with one terminal.read in flight, each
// printing whatever program it is given, and the bookkeeping and start-up
// they share.
//
// A run is timed from the first output byte to the last and must deliver
// exactly the byte count it is told, or it counts as failed. The processor
// time is that of the process reading the pseudo-terminal master.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/child.h"
#include "e2e/harness.h"

namespace e2e {

struct Run {
  std::string err;  // empty when the run succeeded
  int64_t bytes = 0, firstNs = 0, lastNs = 0, cpuNs = 0;
  int64_t faults = 0;  // page faults of the serving process, where it is known
  std::string note;

  // Counts `n` bytes of output that came at `at`.
  void arrived(int64_t n, int64_t at) {
    if (bytes == 0) firstNs = at;
    bytes += n;
    lastNs = at;
  }
};

// A program with its output on a pipe the harness reads and its input on a
// pipe that stays open and silent until `input` is reset, so that an end of
// input never ends a run early.
struct Piped {
  base::UniqueFd input;   // the write end of the program's input
  base::UniqueFd output;  // the read end of its output
  Child child;            // declared last: killed and reaped before the pipes close
};
base::Result<Piped> startPiped(std::vector<std::string> argv, std::vector<std::string> env);

// Reads `fd` until `consume` returns false, the stream ends, or `until`.
// `consume` gets each chunk with its arrival time.
enum class End { Done, Eof, Timeout };
End pump(int fd, Clock::time_point until, const std::function<bool(std::string_view, int64_t)>& consume);

// A counter for plain byte streams: stops once `want` bytes came.
struct Counter {
  Run& run;
  int64_t want;
  bool operator()(std::string_view chunk, int64_t at);
};

// Empty when the run delivered `want` bytes; else what it delivered.
std::string checkCount(const Run& r, int64_t want);

// `argv` on a bare pseudo-terminal drained by tirn-e2e-raw.
Run rawRun(const Config& cfg, const std::vector<std::string>& argv, int64_t want);
// `command` (a shell command line) under script -q -c.
Run scriptRun(const Config& cfg, const Workspace& ws, const std::string& command, int64_t want);

// One plugin shared by the runs of a section, with what its reads counted.
struct TirnBulk {
  std::optional<Tirn> tirn;
  // All reads; those from the first output byte on; those of them that
  // came back empty.
  int64_t reads = 0, streamReads = 0, empty = 0, hostCpuNs = 0;
};
// A session whose program is `shell`, read with terminal.read (max_bytes
// 1 MiB, one request in flight) until its output ends.
Run tirnRun(const Config& cfg, TirnBulk& t, const std::string& shell, int64_t want);

// Adds a run's throughput and CPU per GiB to `path`, or its error to the note.
void record(BulkPath& path, const Run& r);

}  // namespace e2e
