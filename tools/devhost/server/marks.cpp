#include "devhost/server/marks.h"

#include <algorithm>

namespace devhost {

void SessionMarks::created(const std::string& session) {
  if (!marks_.contains(session)) marks_.emplace(session, fresh());
}

Mark* SessionMarks::find(const std::string& session) {
  auto it = marks_.find(session);
  return it == marks_.end() ? nullptr : &it->second;
}

std::vector<std::string> SessionMarks::follow(const terminal::ListResult& list) {
  std::map<std::string, Mark> next;
  for (const auto& s : list.Sessions) {
    auto old = marks_.find(s.SessionID);
    Mark m = old != marks_.end() ? old->second : fresh();
    if (s.EOF_) m.ended = true;
    next.emplace(s.SessionID, m);
  }
  std::vector<std::string> gone;
  for (const auto& [id, m] : marks_)
    if (!next.contains(id)) gone.push_back(id);
  marks_ = std::move(next);
  return gone;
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
