// The server's log with repeats folded: a line that comes again and again
// (an accept that fails each time the loop turns, a flood of refused
// connections) is written the first time; the same line again within a
// second is only counted, and the count is written once the second is
// over or another line comes, as the same line with "(repeated 19,999
// times)" after its message. So a fault that repeats at the loop's speed
// writes two lines a second, not twenty thousand.
//
// The same (level, message, attributes) is the same line. Details are
// written with a line but are not part of it: a refused peer's pid beside
// its uid, so that a thousand forked connectors of one user fold into one
// line and a count. The interface is base::Logger's; flush() is for the
// loop's tick, so that a count is written even when nothing else is
// logged after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace devhost {

class LogRepeats {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::seconds(1);

  // `window` is kWindow but in tests (common/deadlines.h).
  explicit LogRepeats(base::Level min = base::Level::Info, int fd = 2,
                      std::function<Clock::time_point()> now = Clock::now, Clock::duration window = kWindow);
  LogRepeats(const LogRepeats&) = delete;
  LogRepeats& operator=(const LogRepeats&) = delete;
  ~LogRepeats();  // writes a pending count

  // `details` follow `attrs` on the line when it is written, and are left
  // out of the count's line.
  void log(base::Level l, std::string_view msg, const base::Attrs& attrs = {}, const base::Attrs& details = {});
  void info(std::string_view msg, const base::Attrs& attrs = {}) { log(base::Level::Info, msg, attrs); }
  void warn(std::string_view msg, const base::Attrs& attrs = {}, const base::Attrs& details = {}) {
    log(base::Level::Warn, msg, attrs, details);
  }
  void error(std::string_view msg, const base::Attrs& attrs = {}) { log(base::Level::Error, msg, attrs); }

  // Writes the count of a line whose second is over.
  void flush();

 private:
  struct Last {
    base::Level level;
    std::string msg;
    base::Attrs attrs;
    Clock::time_point since;
    uint64_t repeats = 0;
  };
  void writeCount();

  base::Logger log_;
  std::function<Clock::time_point()> now_;
  const Clock::duration window_;
  std::optional<Last> last_;
};

// 19999 as "19,999".
std::string groupThousands(uint64_t n);

}  // namespace devhost
