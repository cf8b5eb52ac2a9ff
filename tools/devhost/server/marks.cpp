#include "devhost/server/marks.h"

#include <algorithm>

namespace devhost {

void SessionMarks::created(const std::string& session, int cols, int rows, bool screen) {
  if (marks_.contains(session)) return;
  Mark m = fresh();
  m.noScreen = !screen;
  m.followed = screen;
  m.out = OutputRing(buffer_);
  if (screen && scrollback_ != kNoScreens) m.screen = std::make_unique<Screen>(cols, rows, scrollback_);
  marks_.emplace(session, std::move(m));
}

// Reads of one session reach the plugin's terminal in turn and are
// answered in order, so the server sees its output whole and in order;
// replays bring what the screen has already.
void SessionMarks::output(Mark& m, uint64_t start, std::string_view bytes) {
  if (m.followed) {
    // A gap only for a session met late: what came before is not kept.
    if (start > m.out.end()) m.out.restartAt(start);
    if (start + bytes.size() > m.out.end()) m.out.append(bytes.substr(m.out.end() - start));
  }
  if (scrollback_ == kNoScreens || m.noScreen) return;
  if (!m.screen) {
    m.screen = std::make_unique<Screen>(80, 24, scrollback_);
    m.fed = start;
  }
  m.fed = std::max(m.fed, start);  // a gap only for a session met late
  const uint64_t end = start + bytes.size();
  if (end <= m.fed) return;
  m.screen->feed(bytes.substr(m.fed - start));
  m.fed = end;
}

Mark* SessionMarks::find(const std::string& session) {
  auto it = marks_.find(session);
  return it == marks_.end() ? nullptr : &it->second;
}

std::vector<std::string> SessionMarks::follow(const terminal::ListResult& list) {
  std::map<std::string, Mark> next;
  for (const auto& s : list.Sessions) {
    auto old = marks_.find(s.SessionID);
    Mark m = old != marks_.end() ? std::move(old->second) : fresh();
    if (old == marks_.end()) {
      m.followed = true;
      m.out = OutputRing(buffer_);
      m.out.restartAt(s.Cursor);
    }
    if (!m.screen && !m.noScreen && scrollback_ != kNoScreens) {
      m.screen = std::make_unique<Screen>(static_cast<int>(s.Cols), static_cast<int>(s.Rows), scrollback_);
      m.fed = s.Cursor;
    }
    if (s.EOF_) m.ended = true;
    next.emplace(s.SessionID, std::move(m));
  }
  std::vector<std::string> gone;
  for (const auto& [id, m] : marks_)
    if (!next.contains(id)) gone.push_back(id);
  marks_ = std::move(next);
  return gone;
}

void SessionMarks::boundOutput() {
  for (;;) {
    size_t total = 0;
    Mark* largest = nullptr;
    // Sessions that have ended give theirs first.
    auto first = [](const Mark& a, const Mark& b) {
      return std::pair{a.ended, a.out.capacity()} > std::pair{b.ended, b.out.capacity()};
    };
    for (auto& [id, m] : marks_) {
      total += m.out.capacity();
      if (m.out.capacity() > 0 && (largest == nullptr || first(m, *largest))) largest = &m;
    }
    if (total <= kTotalBuffer || largest == nullptr || largest->out.capacity() == 0) return;
    const size_t before = largest->out.capacity();
    largest->out.shrinkTo(before / 2);
    if (largest->out.capacity() >= before) return;
  }
}

int64_t SessionMarks::live() const {
  return std::count_if(marks_.begin(), marks_.end(), [](const auto& m) { return !m.second.ended; });
}

std::vector<std::pair<std::string, const Mark*>> SessionMarks::inOrder() const {
  std::vector<std::pair<std::string, const Mark*>> out;
  out.reserve(marks_.size());
  for (const auto& [id, m] : marks_) out.emplace_back(id, &m);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second->number < b.second->number; });
  return out;
}

}  // namespace devhost
