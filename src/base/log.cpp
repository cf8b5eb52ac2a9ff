#include "base/log.h"

#include <cerrno>
#include <unistd.h>

#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace base {
namespace {

// Every white-space character but the blank is unprintable, so the
// printable test covers "other white space" too.
bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    size_t len;
    auto r = decodeRune(v, i, len);
    if (!r || *r == ' ' || *r == '=' || *r == '"' || !isPrintRune(*r)) return true;
    i += len;
  }
  return false;
}

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string logValue(std::string_view v) { return needsQuoting(v) ? quote(v) : std::string(v); }

std::string formatLogLine(std::string_view time, Level level, std::string_view msg, const Attrs& attrs) {
  std::string line = "time=";
  line += time;
  line += " level=";
  line += levelName(level);
  line += " msg=";
  line += logValue(msg);
  for (const auto& [k, v] : attrs) {
    line += ' ';
    line += logValue(k);
    line += '=';
    line += logValue(v);
  }
  line += '\n';
  return line;
}

void Logger::log(Level l, std::string_view msg, const Attrs& attrs) const {
  if (!enabled(l)) return;
  const std::string line = formatLogLine(formatRFC3339Millis(now()), l, msg, attrs);
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace base
