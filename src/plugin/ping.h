// The figures of "tirn.ping": uptime on the monotonic clock, live threads
// and resident memory.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"

namespace plugin {

struct StatusResult {
  std::string Status;
  int64_t UptimeS = 0;
  int64_t Goroutines = 0;
  int64_t RSSKB = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("status", &StatusResult::Status), json::field("uptime_s", &StatusResult::UptimeS),
                      json::field("goroutines", &StatusResult::Goroutines),
                      json::field("rss_kb", &StatusResult::RSSKB)};
  }
};

StatusResult pingResult(const base::Time& startedAt);
// Resident memory in KiB from /proc/self/statm; 0 when unknown.
int64_t rssKB();
// Threads of this process, from /proc/self/task; at least 1.
int64_t liveThreads();

}  // namespace plugin
