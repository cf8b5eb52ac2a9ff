#include "base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace base {
namespace {

// Days since 1970-01-01 from a civil date and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

int32_t localOffset(int64_t unixSec) {
  time_t t = static_cast<time_t>(unixSec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string formatWith(const Time& t, int fracDigits, bool trim) {
  const int64_t local = t.unixSec + t.offset;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  const Civil c = civilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, secOfDay / 3600,
                                secOfDay / 60 % 60, secOfDay % 60);
  std::string frac = fmt::format("{:09}", t.nsec).substr(0, fracDigits);
  if (trim)
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  if (t.offset == 0) {
    out += 'Z';
  } else {
    const int32_t off = t.offset < 0 ? -t.offset : t.offset;
    out += fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

Error parseError(std::string_view text) {
  return Error::make(fmt::format("parsing time \"{}\" as RFC 3339: invalid syntax", text));
}

}  // namespace

int64_t Time::unixNanos() const {
  constexpr int64_t kMax = INT64_MAX / 1000000000 - 1;
  if (unixSec > kMax) return INT64_MAX;
  if (unixSec < -kMax) return INT64_MIN;
  return unixSec * 1000000000 + nsec;
}

Time Time::add(Duration d) const {
  Time r = *this;
  int64_t total = static_cast<int64_t>(nsec) + d.count() % 1000000000;
  r.unixSec += d.count() / 1000000000 + floorDiv(total, 1000000000);
  r.nsec = static_cast<int32_t>(total - floorDiv(total, 1000000000) * 1000000000);
  if (r.mono) *r.mono += d.count();
  return r;
}

Time now() {
  timespec wall{}, mono{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  Time t;
  t.unixSec = wall.tv_sec;
  t.nsec = static_cast<int32_t>(wall.tv_nsec);
  t.offset = localOffset(wall.tv_sec);
  t.mono = static_cast<int64_t>(mono.tv_sec) * 1000000000 + mono.tv_nsec;
  return t;
}

Time fromUnix(int64_t sec, int32_t nsec) {
  Time t;
  t.unixSec = sec;
  t.nsec = nsec;
  t.offset = localOffset(sec);
  return t;
}

Duration sub(const Time& a, const Time& b) {
  if (a.mono && b.mono) return Duration(*a.mono - *b.mono);
  // Wall-clock instants can lie millennia apart (a history file may hold any
  // year): beyond about 292 years the nanoseconds saturate.
  const __int128 d = static_cast<__int128>(a.unixSec - b.unixSec) * 1000000000 + (a.nsec - b.nsec);
  if (d > INT64_MAX) return Duration::max();
  if (d < INT64_MIN) return Duration::min();
  return Duration(static_cast<int64_t>(d));
}

bool after(const Time& a, const Time& b) { return a.unixSec != b.unixSec ? a.unixSec > b.unixSec : a.nsec > b.nsec; }

bool sameInstant(const Time& a, const Time& b) { return a.unixSec == b.unixSec && a.nsec == b.nsec; }

std::string formatRFC3339(const Time& t) { return formatWith(t, 9, true); }
std::string formatRFC3339Millis(const Time& t) { return formatWith(t, 3, false); }

Result<Time> parseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return fail(parseError(s));
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) || hour > 23 ||
      minute > 59 || second > 59)
    return fail(Error::make(fmt::format("parsing time \"{}\": field out of range", s)));
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nsec += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail(parseError(s));
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    int oh, om;
    if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return fail(parseError(s));
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  }
  if (pos != s.size()) return fail(parseError(s));
  Time t;
  t.unixSec = daysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

}  // namespace base
