// The command history store: every chunk of input written to a terminal
// session becomes one HistoryEntry, grouped per session id in a bounded
// in-memory record that belongs to the client that wrote to it first, and
// kept on disk as one JSON file per session (HistoryFiles, history_store.h)
// so that a client can list what was typed into its sessions across
// restarts.
//
// Design. The session manager owns one store and hands it out by
// reference. History that is off is still a store: a default-constructed
// one, or one whose options disable it, where every operation succeeds
// doing nothing, so no caller ever tests for its absence:
//
//   History h(opts);
//   h.Append(sessionID, clientID, data, base::now());
//   auto entries = h.Query(clientID, "", 0);
//
// One mutex guards the map, the sticky last error, the scan flag and every
// field of every record; all file work runs under it. It is a leaf lock: the
// store never calls out while holding it. The options, the files and the
// clock are fixed at construction and read without the lock; tests hand in
// a clock of their own there.
//
// Writes are paced per record: input arriving less than Debounce after the
// record's last write stays in memory, dirty, until a later Append outside
// the window or the next Flush. The directory is read in whole once per
// store (scanLocked) and pruned to MaxSessions files only when a write
// creates a new file.
//
// Memory follows the files: a record whose file the pruning deletes leaves
// memory with it, unless its session is still open (the manager says so
// through SessionOpened and SessionClosed). Such a record stays, as its
// client may be working in it, and its file comes back in full at its next
// write; if its session closes first with nothing left to write, it goes
// then. So what history shows does not depend on how long the process has
// run: a restart, which sees only the files, shows the same.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "terminal/history_store.h"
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
  bool persisted = false;   // a file exists for it
  bool dirty = false;       // entries added since the file was last written
  base::Time lastWrite;     // end of the last write, or the loaded update time
  bool filePruned = false;  // its file was pruned while its session was open
};

// What Clear did: the records cleared and the entries they held, which stay
// meaningful beside an error (the counts up to the failing deletion).
struct HistoryCleared {
  int64_t Sessions = 0;
  int64_t Entries = 0;
  base::Error Err;
};

// What Status reports: the configured Dir (untrimmed) and the text of the
// last recorded failure ("" when none).
struct HistoryStatus {
  std::string Dir;
  std::string LastError;
};

class History {
 public:
  using Clock = std::function<base::Time()>;

  // The store of history that is off: every operation succeeds doing
  // nothing and the accessors return empty values (zero options, an empty
  // status).
  History();
  // A store holding the normalised `opts` and the clock `now`, which stamps
  // new records and the end of each write. It touches no file: files are
  // read on first use and the directory is made at the first write.
  explicit History(HistoryOptions opts, Clock now = base::now);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // True when Disabled is not set and the trimmed Dir is not empty.
  bool Enabled() const;
  // The normalised options.
  HistoryOptions Options() const;
  HistoryStatus Status() const;

  // Records one chunk of input written to `sessionID` by `clientID` at `at`
  // and writes the session's file unless the last write is less than
  // Debounce back. Empty data records nothing. Fails on a bad session id, a
  // file that does not load, a record owned by another client, or a failed
  // write or prune; every failure is also kept for Status. The entry stays
  // recorded in memory when only the write failed.
  base::Status Append(std::string_view sessionID, std::string_view clientID, std::string_view data, base::Time at);
  // The newest entries of one session (or of every session of the client
  // when `sessionID` is empty), newest first; ties by session id ascending,
  // then by sequence number descending; at most historyQueryLimit(limit) of
  // them. A named session owned by another client fails with ErrNotOwner.
  base::Result<std::vector<HistoryEntry>> Query(std::string_view clientID, std::string_view sessionID, int64_t limit);
  // Forgets the client's record of `sessionID` (or all of its records when
  // empty) in memory and on disk. A named session owned by another client
  // fails with ErrNotOwner and zero counts.
  HistoryCleared Clear(std::string_view clientID, std::string_view sessionID);
  // Write every changed record now. A failure does not stop the others; the
  // first one is returned and kept for Status. Close is Flush by another
  // name, for shutdown.
  base::Status Flush();
  base::Status Close();

  // The manager's open sessions, whose records outlive the pruning of
  // their files until they close (see the design note above).
  void SessionOpened(std::string_view sessionID);
  void SessionClosed(std::string_view sessionID);

  // Read-only views of the store's memory, for tests and tools: a copy of
  // the record of `sessionID` (none when the map has none; nothing is
  // loaded), and the number of records held.
  std::optional<HistorySession> Record(std::string_view sessionID) const;
  size_t RecordCount() const;

 private:
  // The record of `sessionID`, loaded from its file when the map has none;
  // null when there is neither. Nothing is kept for an id without a file, so
  // naming ids that were never used costs no memory, and a record whose file
  // fails to load is not kept either.
  base::Result<HistorySession*> lookupLocked(std::string_view sessionID) REQUIRES(mu_);
  // The record lookupLocked finds, or else a new empty one, kept in the map,
  // for Append to record into.
  base::Result<HistorySession*> sessionLocked(std::string_view sessionID) REQUIRES(mu_);
  // The record of a named session (none when lookupLocked finds none), or,
  // for an empty id, every record after the one-time directory scan, in
  // ascending session id order.
  base::Result<std::vector<HistorySession*>> targetsLocked(std::string_view sessionID) REQUIRES(mu_);
  // The entry Append records for `rec`: the data cut to MaxEntryBytes and
  // the record's next sequence number.
  HistoryEntry newEntry(const HistorySession& rec, std::string_view sessionID, std::string_view clientID,
                        std::string_view data, base::Time at) const;
  // Writes `rec` unless its last write lies less than Debounce before `at`.
  base::Status persistDueLocked(HistorySession& rec, base::Time at) REQUIRES(mu_);
  // Writes `rec` now; after the write that created its file, prunes.
  base::Status persistLocked(HistorySession& rec) REQUIRES(mu_);
  // After pruning deleted the file of `sessionID`: the record leaves memory
  // unless its session is open or it is `writing`, the record whose write
  // set off the pruning.
  void forgetPrunedLocked(std::string_view sessionID, const HistorySession& writing) REQUIRES(mu_);
  // Loads every history file of the directory, once in the store's life.
  base::Status scanLocked() REQUIRES(mu_);
  // Keeps `err` as the last failure and returns it. recordFailure takes mu_
  // itself, for failures found before it is held.
  base::Error recordFailureLocked(base::Error err) REQUIRES(mu_);
  base::Error recordFailure(base::Error err) EXCLUDES(mu_);

  // Fixed at construction; read without the lock. The files' work happens
  // under mu_ all the same (HistoryFiles takes no lock of its own).
  const HistoryOptions opts_;
  const HistoryFiles files_;
  const Clock now_;

  // mu_ guards everything below and every field of every record; every
  // *Locked step expects it held.
  mutable base::Mutex mu_;
  std::map<std::string, HistorySession, std::less<>> sessions_ GUARDED_BY(mu_);
  base::Error lastErr_ GUARDED_BY(mu_);
  bool scanned_ GUARDED_BY(mu_) = false;
  std::set<std::string, std::less<>> open_ GUARDED_BY(mu_);
};

// A store as History(opts) builds it, with the system clock unless `now`
// is given.
std::unique_ptr<History> newHistory(HistoryOptions opts, History::Clock now = base::now);

}  // namespace terminal
