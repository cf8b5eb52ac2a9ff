// The file side of the history store: the session id shape that guards
// every file name, the file document and the time strings it holds, and
// HistoryFiles, which reads, writes, lists and prunes the files of one
// history directory for the store (history.h).
//
// A history file is "session-<id>.json" in the history directory: one JSON
// object indented by two spaces per level with one line feed at the end,
// members in the order of HistorySessionDoc. Ids, client ids, times and
// base64 need no JSON escapes, so the files are plain ASCII.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "terminal/types.h"

namespace terminal {

struct HistorySession;  // history.h

inline constexpr int64_t kHistoryVersion = 1;

// Accepts exactly "t-" and 16 lower-case hex digits; anything else fails
// with "<ErrInvalidArgument>: 会话 id 形状非法: <id, quoted>". Because every
// file name is built from such an id, no id can name a file elsewhere.
base::Status validateHistorySessionID(std::string_view id);

struct HistoryEntryDoc {
  uint64_t Seq = 0;
  std::string At;
  std::string Data;  // standard padded base64
  int64_t OriginalBytes = 0;
  bool Truncated = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("seq", &HistoryEntryDoc::Seq), json::field("at", &HistoryEntryDoc::At),
                      json::field("data", &HistoryEntryDoc::Data),
                      json::field("original_bytes", &HistoryEntryDoc::OriginalBytes),
                      json::field("truncated", &HistoryEntryDoc::Truncated)};
  }
};

struct HistorySessionDoc {
  int64_t Version = 0;
  std::string SessionID;
  std::string ClientID;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::vector<HistoryEntryDoc> Entries;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("version", &HistorySessionDoc::Version),
                      json::field("session_id", &HistorySessionDoc::SessionID),
                      json::field("client_id", &HistorySessionDoc::ClientID),
                      json::field("created_at", &HistorySessionDoc::CreatedAt),
                      json::field("updated_at", &HistorySessionDoc::UpdatedAt),
                      json::field("entries", &HistorySessionDoc::Entries)};
  }
};

// The file content of a document: version, ids, the two time strings and
// the entries, indented, one line feed at the end; "entries" is "[]" when
// there are none. The codec in use cannot fail on this document; an encoder
// that could would report "序列化命令历史: <cause>".
base::Result<std::string> encodeHistoryDoc(int64_t version, std::string_view sessionID, std::string_view clientID,
                                           std::string_view createdAt, std::string_view updatedAt,
                                           std::vector<HistoryEntryDoc> entries);

// RFC 3339 with up to nine fraction digits; "" for the zero time.
std::string formatHistoryTime(const base::Time& t);
// "" gives the zero time; anything else must be RFC 3339.
base::Result<base::Time> parseHistoryTime(std::string_view s);

// The files of one history directory. It holds nothing but its settings
// and takes no lock: the store calls it with its own lock held, which
// serialises all file work. Every write replaces the whole file through a
// temporary ".session-*.tmp" file in the same directory, so a reader sees
// either the old file or the new one.
class HistoryFiles {
 public:
  // The trimmed Dir of `opts` and its MaxSessions bound for prune.
  explicit HistoryFiles(const HistoryOptions& opts);

  // The trimmed directory, and the path of the file of `sessionID` in it.
  const std::string& dir() const { return dir_; }
  std::string path(std::string_view sessionID) const;

  // Creates the directory with its parents and sets its mode to exactly 0700.
  base::Status ensureDir() const;
  // The file content of a record: indented JSON and one line feed.
  static base::Result<std::string> encode(const HistorySession& rec);
  // Replaces the session's file atomically through a temporary
  // ".session-*.tmp" file in the same directory, removed on every failure.
  base::Status write(std::string_view sessionID, std::string_view content) const;
  // Deletes the session's file; a missing file is no error.
  base::Status remove(std::string_view sessionID) const;
  // Fills a new record (only its sessionID set) from its file; no file
  // leaves it untouched. A file is only ever read whole and checked whole.
  base::Status load(HistorySession& rec) const;
  // The ids of the directory's history files, in name order: every
  // "session-*.json" that is no directory and whose id has the session id
  // shape. A directory that does not exist has none; a failed listing is
  // "扫描命令历史目录: <cause>".
  base::Result<std::vector<std::string>> sessionIDs() const;
  // Deletes the oldest "session-*.json" files (by modification time, id
  // shape untested) beyond MaxSessions, telling `removed` the id part of
  // each name it deleted (or found gone).
  base::Status prune(const std::function<void(std::string_view id)>& removed) const;

 private:
  std::string dir_;
  int64_t maxSessions_;
};

}  // namespace terminal
