// Instants and RFC 3339 text.
//
// A Time holds a wall-clock reading (seconds and nanoseconds since the Unix
// epoch), the zone offset it is shown in, and, when it was read from the
// clock, a monotonic reading taken at the same moment. Elapsed time between
// two instants uses the monotonic readings when both have one, so a stepped
// wall clock never shows as negative or huge idle time.
//
// The zero Time is 0001-01-01T00:00:00Z; it is what an unset time holds.
// formatRFC3339 writes up to nine fraction digits with trailing zeros dropped
// (none when the fraction is zero) and "Z" for offset zero; parseRFC3339
// accepts any offset and keeps it, so arithmetic keeps the zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unixSec = kZeroUnix;
  int32_t nsec = 0;             // 0..999999999
  int32_t offset = 0;           // zone offset in seconds east of UTC
  std::optional<int64_t> mono;  // steady-clock nanoseconds

  bool isZero() const { return unixSec == kZeroUnix && nsec == 0; }
  // Wall-clock nanoseconds since the epoch (saturates outside int64 range).
  int64_t unixNanos() const;
  // The same instant shifted by d; the monotonic reading moves along.
  Time add(Duration d) const;
};

// The current time in the process's local zone, with a monotonic reading.
Time now();
// d = a - b, on the monotonic clock when both have a reading.
Duration sub(const Time& a, const Time& b);
// True when a is later than b on the wall clock.
bool after(const Time& a, const Time& b);
bool sameInstant(const Time& a, const Time& b);
// The instant from Unix seconds and nanoseconds, shown in the local zone.
Time fromUnix(int64_t sec, int32_t nsec);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string formatRFC3339(const Time& t);
// RFC 3339 with exactly three fraction digits (log lines).
std::string formatRFC3339Millis(const Time& t);
Result<Time> parseRFC3339(std::string_view s);

}  // namespace base
