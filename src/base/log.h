// Structured log lines on standard error:
//
//   time=2026-12-30T03:44:08.123Z level=INFO msg="hello 完成" plugin_id=terminal
//
// The time is local time with milliseconds. A value, the message included, is
// double-quoted with escapes when it is empty or holds a blank, "=", '"', a
// control character, other white space, a non-printable character or invalid
// UTF-8. Each record is handed to the descriptor in one write, so lines from
// several threads never interleave.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

using Attrs = std::vector<std::pair<std::string, std::string>>;

// The value as it stands in a line: quoted only when it has to be.
std::string logValue(std::string_view v);
// One complete line, with its line feed.
std::string formatLogLine(std::string_view time, Level level, std::string_view msg, const Attrs& attrs);

class Logger {
 public:
  explicit Logger(Level min = Level::Warn, int fd = 2) : min_(min), fd_(fd) {}
  Level level() const { return min_; }
  bool enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(min_); }
  void log(Level l, std::string_view msg, const Attrs& attrs = {}) const;
  void debug(std::string_view msg, const Attrs& attrs = {}) const { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, const Attrs& attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, const Attrs& attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, const Attrs& attrs = {}) const { log(Level::Error, msg, attrs); }

 private:
  Level min_;
  int fd_;
};

}  // namespace base
