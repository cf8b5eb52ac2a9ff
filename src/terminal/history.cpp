// The in-memory side of the history store: records, ownership, bounds,
// queries, the sticky last error, and when records are written (pacing,
// flushing, the one-time scan). What touches files is HistoryFiles
// (history_store.cpp); this file only calls it under the lock.
#include "terminal/history.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"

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

History::History() : opts_(), files_(opts_), now_(base::now) {}

History::History(HistoryOptions opts, Clock now)
    : opts_(normalizeHistoryOptions(std::move(opts))), files_(opts_), now_(std::move(now)) {}

std::unique_ptr<History> newHistory(HistoryOptions opts, History::Clock now) {
  return std::make_unique<History>(std::move(opts), std::move(now));
}

bool History::Enabled() const { return !opts_.Disabled && !files_.dir().empty(); }

HistoryOptions History::Options() const { return opts_; }

HistoryStatus History::Status() const {
  const base::MutexLock lock(mu_);
  return {opts_.Dir, lastErr_.text()};
}

std::optional<HistorySession> History::Record(std::string_view sessionID) const {
  const base::MutexLock lock(mu_);
  if (auto it = sessions_.find(sessionID); it != sessions_.end()) return it->second;
  return std::nullopt;
}

size_t History::RecordCount() const {
  const base::MutexLock lock(mu_);
  return sessions_.size();
}

Error History::recordFailure(Error err) {
  const base::MutexLock lock(mu_);
  return recordFailureLocked(std::move(err));
}

Error History::recordFailureLocked(Error err) {
  lastErr_ = err;
  return err;
}

base::Result<HistorySession*> History::lookupLocked(std::string_view sessionID) {
  if (auto it = sessions_.find(sessionID); it != sessions_.end()) return &it->second;
  HistorySession rec;
  rec.sessionID = std::string(sessionID);
  // A record whose file does not load is dropped, so the next lookup reads
  // the file again instead of working on half a record.
  if (auto st = files_.load(rec); !st) return base::fail(st.error());
  // No file: an empty, unowned record would answer every query exactly as
  // no record does, so none is kept for ids that are only looked up.
  if (!rec.persisted) return nullptr;
  auto [it, inserted] = sessions_.emplace(rec.sessionID, std::move(rec));
  return &it->second;
}

base::Result<HistorySession*> History::sessionLocked(std::string_view sessionID) {
  auto found = lookupLocked(sessionID);
  if (!found || *found != nullptr) return found;
  HistorySession rec;
  rec.sessionID = std::string(sessionID);
  rec.createdAt = now_();
  auto [it, inserted] = sessions_.emplace(rec.sessionID, std::move(rec));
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
  out.reserve(sessions_.size());
  for (auto& [id, rec] : sessions_) out.push_back(&rec);  // the map keeps ids in byte order
  return out;
}

HistoryEntry History::newEntry(const HistorySession& rec, std::string_view sessionID, std::string_view clientID,
                               std::string_view data, base::Time at) const {
  const auto keep = static_cast<size_t>(opts_.MaxEntryBytes);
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

base::Status History::Append(std::string_view sessionID, std::string_view clientID, std::string_view data,
                             base::Time at) {
  if (!Enabled() || data.empty()) return {};
  if (auto st = validateHistorySessionID(sessionID); !st) return base::fail(recordFailure(st.error()));

  const base::MutexLock lock(mu_);
  auto found = sessionLocked(sessionID);
  if (!found) return base::fail(recordFailureLocked(found.error()));
  HistorySession& rec = **found;

  if (!rec.clientID.empty() && rec.clientID != clientID)
    return base::fail(recordFailureLocked(base::wrap(
        ErrNotOwner, "历史归属 " + base::quote(rec.clientID) + " 与写入方 " + base::quote(clientID) + " 不一致")));
  HistoryEntry e = newEntry(rec, sessionID, clientID, data, at);
  rec.clientID = std::string(clientID);

  rec.entries.push_back(std::move(e));
  while (rec.entries.size() > static_cast<size_t>(opts_.MaxEntries)) rec.entries.pop_front();
  rec.lastSeq = rec.entries.back().Seq;
  rec.updatedAt = at;
  rec.dirty = true;

  if (auto st = persistDueLocked(rec, at); !st) return base::fail(recordFailureLocked(st.error()));
  return {};
}

base::Result<std::vector<HistoryEntry>> History::Query(std::string_view clientID, std::string_view sessionID,
                                                       int64_t limit) {
  if (!Enabled()) return std::vector<HistoryEntry>{};
  if (!sessionID.empty())
    if (auto st = validateHistorySessionID(sessionID); !st) return base::fail(st.error());
  const auto keep = static_cast<size_t>(historyQueryLimit(limit));

  const base::MutexLock lock(mu_);
  auto targets = targetsLocked(sessionID);
  if (!targets) return base::fail(recordFailureLocked(targets.error()));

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

HistoryCleared History::Clear(std::string_view clientID, std::string_view sessionID) {
  HistoryCleared res;
  if (!Enabled()) return res;
  if (!sessionID.empty())
    if (auto st = validateHistorySessionID(sessionID); !st) {
      res.Err = st.error();
      return res;
    }

  const base::MutexLock lock(mu_);
  auto targets = targetsLocked(sessionID);
  if (!targets) {
    res.Err = recordFailureLocked(targets.error());
    return res;
  }
  for (HistorySession* rec : *targets) {
    if (rec->clientID == clientID) {
      const std::string id = rec->sessionID;
      res.Entries += static_cast<int64_t>(rec->entries.size());
      res.Sessions++;
      sessions_.erase(id);  // rec dangles from here on
      if (auto st = files_.remove(id); !st) {
        res.Err = recordFailureLocked(st.error());
        return res;
      }
    } else if (!sessionID.empty() && !rec->clientID.empty()) {
      return HistoryCleared{0, 0, ownedBy(rec->clientID)};
    }
  }
  return res;
}

base::Status History::Flush() {
  if (!Enabled()) return {};
  const base::MutexLock lock(mu_);
  Error first;
  for (auto& [id, rec] : sessions_) {
    if (!rec.dirty) continue;
    if (auto st = persistLocked(rec); !st && !first) first = st.error();
  }
  if (first) return base::fail(recordFailureLocked(first));
  return {};
}

base::Status History::Close() { return Flush(); }

// ------------------------------------------------------ persist and scan

base::Status History::persistDueLocked(HistorySession& rec, base::Time at) {
  // A negative gap (a clock stepped back, an update time in the future)
  // defers too.
  if (opts_.Debounce > base::Duration::zero() && !rec.lastWrite.isZero() &&
      base::sub(at, rec.lastWrite) < opts_.Debounce)
    return {};
  return persistLocked(rec);
}

base::Status History::persistLocked(HistorySession& rec) {
  if (auto s = files_.ensureDir(); !s) return s;
  auto content = HistoryFiles::encode(rec);
  if (!content) return base::fail(content.error());
  const bool existed = rec.persisted;
  if (auto s = files_.write(rec.sessionID, *content); !s) return s;
  rec.persisted = true;
  rec.dirty = false;
  rec.filePruned = false;
  rec.lastWrite = now_();
  // Only a new file can push the directory over its bound.
  // prune calls back while mu_ is still held here.
  if (!existed) return files_.prune([&](std::string_view id) REQUIRES(mu_) { forgetPrunedLocked(id, rec); });
  return {};
}

void History::forgetPrunedLocked(std::string_view sessionID, const HistorySession& writing) {
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return;
  // The record being written is in use by the caller (Flush's visit, say);
  // its file came back a moment ago in any case, unless ties of the
  // modification times made it count as the oldest.
  if (open_.contains(sessionID) || &it->second == &writing) {
    it->second.filePruned = true;
    return;
  }
  sessions_.erase(it);
}

void History::SessionOpened(std::string_view sessionID) {
  if (!Enabled()) return;
  const base::MutexLock lock(mu_);
  open_.emplace(sessionID);
}

void History::SessionClosed(std::string_view sessionID) {
  if (!Enabled()) return;
  const base::MutexLock lock(mu_);
  if (auto it = open_.find(sessionID); it != open_.end()) open_.erase(it);
  // Pending input still brings the file back at the flush after the close.
  auto it = sessions_.find(sessionID);
  if (it != sessions_.end() && it->second.filePruned && !it->second.dirty) sessions_.erase(it);
}

base::Status History::scanLocked() {
  if (scanned_) return {};
  scanned_ = true;  // a failed scan is not retried; named ids still load one by one
  auto ids = files_.sessionIDs();
  if (!ids) return base::fail(ids.error());
  for (std::string& id : *ids) {
    if (sessions_.contains(id)) continue;
    HistorySession rec;
    rec.sessionID = std::move(id);
    if (auto s = files_.load(rec); !s) return s;
    sessions_.emplace(rec.sessionID, std::move(rec));
  }
  return {};
}

}  // namespace terminal
