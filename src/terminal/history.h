// The command history store: every chunk of input written to a terminal
// session becomes one HistoryEntry, grouped per session id in a bounded
// in-memory record that belongs to the client that wrote to it first, and
// kept on disk as one JSON file per session (history_store.cpp) so that a
// client can list what was typed into its sessions across restarts.
//
// Design. The session manager owns one store and hands it out by pointer; a
// caller may also hold none. The public operations are therefore static
// members that take the store as a pointer, and a null pointer behaves as a
// disabled store (operations succeed doing nothing, accessors return empty
// values):
//
//   auto h = newHistory(opts);
//   History::Append(h.get(), sessionID, clientID, data, base::now());
//   auto entries = History::Query(h.get(), clientID, "", 0);
//
// One mutex guards the map, the sticky last error, the scan flag and every
// field of every record; all file work runs under it. It is a leaf lock: the
// store never calls out while holding it. `opts` and `now` are fixed once
// the store is in use and are read without the lock; tests replace `now`
// right after construction to control time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "terminal/types.h"

namespace terminal {

// Applies the defaults and bounds of the history settings, in field order:
// MaxEntries 1..1000 (200 below 1), MaxEntryBytes 1..65536 (4096 below 1),
// MaxSessions 1..500 (50 below 1), Debounce 250 ms when not positive. Dir
// and Disabled pass through unchanged.
HistoryOptions normalizeHistoryOptions(HistoryOptions o);

// One recorded chunk of input, returned to callers by value.
struct HistoryEntry {
  std::string SessionID;
  std::string ClientID;
  uint64_t Seq = 0;
  base::Time At;
  std::string Data;  // the first MaxEntryBytes bytes of the input
  int64_t OriginalBytes = 0;
  bool Truncated = false;
};

// One session's record; owned by the store's map, guarded by its mutex.
struct HistorySession {
  std::string sessionID;
  std::string clientID;  // empty: not yet owned
  base::Time createdAt;
  base::Time updatedAt;
  std::deque<HistoryEntry> entries;  // oldest first
  uint64_t lastSeq = 0;
  bool persisted = false;  // a file exists for it
  bool dirty = false;      // entries added since the file was last written
  base::Time lastWrite;    // end of the last write, or the loaded update time
};

// What Clear did: the records cleared and the entries they held, which stay
// meaningful beside an error (the counts up to the failing deletion).
struct HistoryCleared {
  int64_t Sessions = 0;
  int64_t Entries = 0;
  base::Error Err;
};

class History {
 public:
  using Clock = std::function<base::Time()>;

  // ------------------------------------------------------------ public API
  // Each accepts a null store and then behaves as for a disabled one.

  // True when the store exists, is not Disabled and its trimmed Dir is not
  // empty.
  static bool Enabled(const History* h);
  // The normalised options; zero options for a null store.
  static HistoryOptions Options(const History* h);
  // The configured Dir (untrimmed) and the text of the last recorded failure
  // ("" when none); both empty for a null store.
  static std::pair<std::string, std::string> Status(History* h);

  // Records one chunk of input written to `sessionID` by `clientID` at `at`
  // and writes the session's file unless the last write is less than
  // Debounce back. Empty data records nothing. Fails on a bad session id, a
  // file that does not load, a record owned by another client, or a failed
  // write or prune; every failure is also kept for Status. The entry stays
  // recorded in memory when only the write failed.
  static base::Status Append(History* h, std::string_view sessionID, std::string_view clientID,
                             std::string_view data, base::Time at);
  // The newest entries of one session (or of every session of the client
  // when `sessionID` is empty), newest first; ties by session id ascending,
  // then by sequence number descending; at most historyQueryLimit(limit) of
  // them. A named session owned by another client fails with ErrNotOwner.
  static base::Result<std::vector<HistoryEntry>> Query(History* h, std::string_view clientID,
                                                       std::string_view sessionID, int64_t limit);
  // Forgets the client's record of `sessionID` (or all of its records when
  // empty) in memory and on disk. A named session owned by another client
  // fails with ErrNotOwner and zero counts.
  static HistoryCleared Clear(History* h, std::string_view clientID, std::string_view sessionID);
  // Write every changed record now. A failure does not stop the others; the
  // first one is returned and kept for Status. Close is Flush by another
  // name, for shutdown.
  static base::Status Flush(History* h);
  static base::Status Close(History* h);

  // Records `err` as the last failure, taking the lock, and returns it; a
  // null store records nothing.
  static base::Error fail(History* h, base::Error err);

  // --------------------------------------------------------------- internal
  // Everything below is the store's own state and steps; the lock must be
  // held for every *Locked call and for every field but opts and now.

  HistoryOptions opts;
  Clock now;
  std::mutex mu;
  std::map<std::string, HistorySession, std::less<>> sessions;
  base::Error lastErr;
  bool scanned = false;

  // The record of `sessionID`, loaded from its file when the map has none;
  // null when there is neither. Nothing is kept for an id without a file, so
  // naming ids that were never used costs no memory, and a record whose file
  // fails to load is not kept either.
  base::Result<HistorySession*> lookupLocked(std::string_view sessionID);
  // The record lookupLocked finds, or else a new empty one, kept in the map,
  // for Append to record into.
  base::Result<HistorySession*> sessionLocked(std::string_view sessionID);
  // The record of a named session (none when lookupLocked finds none), or,
  // for an empty id, every record after the one-time directory scan, in
  // ascending session id order.
  base::Result<std::vector<HistorySession*>> targetsLocked(std::string_view sessionID);
  // The entry Append records for `rec`: the data cut to MaxEntryBytes and
  // the record's next sequence number.
  HistoryEntry newEntry(const HistorySession& rec, std::string_view sessionID, std::string_view clientID,
                        std::string_view data, base::Time at) const;
  // Records `err` as the last failure and returns it.
  base::Error failLocked(base::Error err);

  // Files (history_store.cpp).
  // The trimmed Dir, and the path of the file of `sessionID` in it.
  std::string historyDir() const;
  std::string historyPath(std::string_view sessionID) const;
  // Creates the directory with its parents and sets its mode to exactly 0700.
  base::Status ensureDir() const;
  // The file content of a record: indented JSON and one line feed.
  base::Result<std::string> encodeSession(const HistorySession& rec) const;
  // Replaces the session's file atomically through a temporary
  // ".session-*.tmp" file in the same directory, removed on every failure.
  base::Status writeFile(std::string_view sessionID, std::string_view content) const;
  // Deletes the session's file; a missing file is no error.
  base::Status removeFile(std::string_view sessionID) const;
  // Fills a new record from its file; no file leaves it untouched.
  base::Status loadLocked(HistorySession& rec) const;

  // Persistence and pruning (history_store.cpp).
  // Writes `rec` unless its last write lies less than Debounce before `at`.
  base::Status persistDueLocked(HistorySession& rec, base::Time at);
  // Writes `rec` now; after the write that created its file, prunes.
  base::Status persistLocked(HistorySession& rec);
  // Loads every history file of the directory, once in the store's life.
  base::Status scanLocked();
  // Deletes the oldest history files beyond MaxSessions.
  base::Status pruneLocked() const;
};

// A store holding the normalised options and the system clock. It touches
// no file: files are read on first use and the directory is made at the
// first write.
std::unique_ptr<History> newHistory(HistoryOptions opts);

}  // namespace terminal
