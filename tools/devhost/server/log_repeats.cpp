#include "devhost/server/log_repeats.h"

#include <fmt/format.h>

namespace devhost {

std::string groupThousands(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

LogRepeats::LogRepeats(base::Level min, int fd, std::function<Clock::time_point()> now, Clock::duration window)
    : log_(min, fd), now_(std::move(now)), window_(window) {}

LogRepeats::~LogRepeats() { writeCount(); }

void LogRepeats::log(base::Level l, std::string_view msg, const base::Attrs& attrs, const base::Attrs& details) {
  if (!log_.enabled(l)) return;
  const auto now = now_();
  if (last_ && last_->level == l && last_->msg == msg && last_->attrs == attrs && now - last_->since < window_) {
    ++last_->repeats;
    return;
  }
  writeCount();
  if (details.empty()) {
    log_.log(l, msg, attrs);
  } else {
    base::Attrs all = attrs;
    all.insert(all.end(), details.begin(), details.end());
    log_.log(l, msg, all);
  }
  last_ = Last{l, std::string(msg), attrs, now, 0};
}

void LogRepeats::flush() {
  if (last_ && now_() - last_->since >= window_) {
    writeCount();
    last_.reset();
  }
}

void LogRepeats::writeCount() {
  if (!last_ || last_->repeats == 0) return;
  const uint64_t n = last_->repeats;
  log_.log(last_->level, fmt::format("{} (repeated {} time{})", last_->msg, groupThousands(n), n == 1 ? "" : "s"),
           last_->attrs);
  last_->repeats = 0;
}

}  // namespace devhost
