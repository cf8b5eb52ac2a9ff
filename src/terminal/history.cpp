// The in-memory side of the history store: records, ownership, bounds,
// queries and the sticky last error. Everything that touches files lives in
// history_store.cpp; this file only calls its steps under the lock.
#include "terminal/history.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "terminal/history_store.h"

namespace terminal {

namespace {

// Newest first; the same instant by session id, then by sequence number
// from the latest.
bool newerFirst(const HistoryEntry* a, const HistoryEntry* b) {
  if (a->At.unixSec != b->At.unixSec) return a->At.unixSec > b->At.unixSec;
  if (a->At.nsec != b->At.nsec) return a->At.nsec > b->At.nsec;
  if (a->SessionID != b->SessionID) return a->SessionID < b->SessionID;
  return a->Seq > b->Seq;
}

Error ownedBy(std::string_view owner) { return base::wrap(ErrNotOwner, "历史属于 " + base::quote(owner)); }

}  // namespace

HistoryOptions normalizeHistoryOptions(HistoryOptions o) {
  o.MaxEntries = bounded(o.MaxEntries, 200, 1000);
  o.MaxEntryBytes = bounded(o.MaxEntryBytes, 4096, 65536);
  o.MaxSessions = bounded(o.MaxSessions, 50, 500);
  if (o.Debounce <= base::Duration::zero()) o.Debounce = std::chrono::milliseconds(250);
  return o;
}

std::unique_ptr<History> newHistory(HistoryOptions opts) {
  auto h = std::make_unique<History>();
  h->opts = normalizeHistoryOptions(std::move(opts));
  h->now = base::now;
  return h;
}

bool History::Enabled(const History* h) {
  return h != nullptr && !h->opts.Disabled && !base::trimSpace(h->opts.Dir).empty();
}

HistoryOptions History::Options(const History* h) { return h ? h->opts : HistoryOptions{}; }

std::pair<std::string, std::string> History::Status(History* h) {
  if (h == nullptr) return {};
  std::lock_guard lock(h->mu);
  return {h->opts.Dir, h->lastErr.text()};
}

Error History::fail(History* h, Error err) {
  if (h == nullptr) return err;
  std::lock_guard lock(h->mu);
  return h->failLocked(std::move(err));
}

Error History::failLocked(Error err) {
  lastErr = err;
  return err;
}

base::Result<HistorySession*> History::lookupLocked(std::string_view sessionID) {
  if (auto it = sessions.find(sessionID); it != sessions.end()) return &it->second;
  HistorySession rec;
  rec.sessionID = std::string(sessionID);
  // A record whose file does not load is dropped, so the next lookup reads
  // the file again instead of working on half a record.
  if (auto st = loadLocked(rec); !st) return base::fail(st.error());
  // No file: an empty, unowned record would answer every query exactly as
  // no record does, so none is kept for ids that are only looked up.
  if (!rec.persisted) return nullptr;
  auto [it, inserted] = sessions.emplace(rec.sessionID, std::move(rec));
  return &it->second;
}

base::Result<HistorySession*> History::sessionLocked(std::string_view sessionID) {
  auto found = lookupLocked(sessionID);
  if (!found || *found != nullptr) return found;
  HistorySession rec;
  rec.sessionID = std::string(sessionID);
  rec.createdAt = now();
  auto [it, inserted] = sessions.emplace(rec.sessionID, std::move(rec));
  return &it->second;
}

base::Result<std::vector<HistorySession*>> History::targetsLocked(std::string_view sessionID) {
  std::vector<HistorySession*> out;
  if (!sessionID.empty()) {
    auto rec = lookupLocked(sessionID);
    if (!rec) return base::fail(rec.error());
    if (*rec != nullptr) out.push_back(*rec);
    return out;
  }
  if (auto st = scanLocked(); !st) return base::fail(st.error());
  out.reserve(sessions.size());
  for (auto& [id, rec] : sessions) out.push_back(&rec);  // the map keeps ids in byte order
  return out;
}

HistoryEntry History::newEntry(const HistorySession& rec, std::string_view sessionID, std::string_view clientID,
                               std::string_view data, base::Time at) const {
  const auto keep = static_cast<size_t>(opts.MaxEntryBytes);
  HistoryEntry e;
  e.SessionID = std::string(sessionID);
  e.ClientID = std::string(clientID);
  e.Seq = rec.lastSeq + 1;
  e.At = at;
  e.Data = std::string(data.substr(0, keep));
  e.OriginalBytes = static_cast<int64_t>(data.size());
  e.Truncated = data.size() > keep;
  return e;
}

base::Status History::Append(History* h, std::string_view sessionID, std::string_view clientID,
                             std::string_view data, base::Time at) {
  if (!Enabled(h) || data.empty()) return {};
  if (auto st = validateHistorySessionID(sessionID); !st) return base::fail(fail(h, st.error()));

  std::lock_guard lock(h->mu);
  auto found = h->sessionLocked(sessionID);
  if (!found) return base::fail(h->failLocked(found.error()));
  HistorySession& rec = **found;

  if (!rec.clientID.empty() && rec.clientID != clientID)
    return base::fail(h->failLocked(base::wrap(
        ErrNotOwner, "历史归属 " + base::quote(rec.clientID) + " 与写入方 " + base::quote(clientID) + " 不一致")));
  HistoryEntry e = h->newEntry(rec, sessionID, clientID, data, at);
  rec.clientID = std::string(clientID);

  rec.entries.push_back(std::move(e));
  while (rec.entries.size() > static_cast<size_t>(h->opts.MaxEntries)) rec.entries.pop_front();
  rec.lastSeq = rec.entries.back().Seq;
  rec.updatedAt = at;
  rec.dirty = true;

  if (auto st = h->persistDueLocked(rec, at); !st) return base::fail(h->failLocked(st.error()));
  return {};
}

base::Result<std::vector<HistoryEntry>> History::Query(History* h, std::string_view clientID,
                                                       std::string_view sessionID, int64_t limit) {
  if (!Enabled(h)) return std::vector<HistoryEntry>{};
  if (!sessionID.empty())
    if (auto st = validateHistorySessionID(sessionID); !st) return base::fail(st.error());
  const auto keep = static_cast<size_t>(historyQueryLimit(limit));

  std::lock_guard lock(h->mu);
  auto targets = h->targetsLocked(sessionID);
  if (!targets) return base::fail(h->failLocked(targets.error()));

  // Sort pointers and copy only what is returned: the targets may hold
  // thousands of entries for a limit of at most 200.
  std::vector<const HistoryEntry*> picked;
  for (const HistorySession* rec : *targets) {
    if (sessionID.empty()) {
      if (rec->clientID != clientID) continue;
    } else if (!rec->clientID.empty() && rec->clientID != clientID) {
      return base::fail(ownedBy(rec->clientID));
    }
    for (const HistoryEntry& e : rec->entries) picked.push_back(&e);
  }
  const size_t n = std::min(keep, picked.size());
  std::partial_sort(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(n), picked.end(), newerFirst);

  std::vector<HistoryEntry> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(*picked[i]);
  return out;
}

HistoryCleared History::Clear(History* h, std::string_view clientID, std::string_view sessionID) {
  HistoryCleared res;
  if (!Enabled(h)) return res;
  if (!sessionID.empty())
    if (auto st = validateHistorySessionID(sessionID); !st) {
      res.Err = st.error();
      return res;
    }

  std::lock_guard lock(h->mu);
  auto targets = h->targetsLocked(sessionID);
  if (!targets) {
    res.Err = h->failLocked(targets.error());
    return res;
  }
  for (HistorySession* rec : *targets) {
    if (rec->clientID == clientID) {
      const std::string id = rec->sessionID;
      res.Entries += static_cast<int64_t>(rec->entries.size());
      res.Sessions++;
      h->sessions.erase(id);  // rec dangles from here on
      if (auto st = h->removeFile(id); !st) {
        res.Err = h->failLocked(st.error());
        return res;
      }
    } else if (!sessionID.empty() && !rec->clientID.empty()) {
      return HistoryCleared{0, 0, ownedBy(rec->clientID)};
    }
  }
  return res;
}

base::Status History::Flush(History* h) {
  if (!Enabled(h)) return {};
  std::lock_guard lock(h->mu);
  Error first;
  for (auto& [id, rec] : h->sessions) {
    if (!rec.dirty) continue;
    if (auto st = h->persistLocked(rec); !st && !first) first = st.error();
  }
  if (first) return base::fail(h->failLocked(first));
  return {};
}

base::Status History::Close(History* h) { return Flush(h); }

}  // namespace terminal
