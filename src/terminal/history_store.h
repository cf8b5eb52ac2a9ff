// The on-disk side of the history store, shared by history.cpp and its
// tests: the session id shape that guards every file name, the file
// document, and the time strings it holds.
//
// A history file is "session-<id>.json" in the history directory: one JSON
// object indented by two spaces per level with one line feed at the end,
// members in the order of HistorySessionDoc. Ids, client ids, times and
// base64 need no JSON escapes, so the files are plain ASCII.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace terminal {

inline constexpr int64_t kHistoryVersion = 1;

// Accepts exactly "t-" and 16 lower-case hex digits; anything else fails
// with "%w: 会话 id 形状非法: %q" wrapping ErrInvalidArgument. Because every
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
// that could would report "序列化命令历史: %w".
base::Result<std::string> encodeHistoryDoc(int64_t version, std::string_view sessionID, std::string_view clientID,
                                           std::string_view createdAt, std::string_view updatedAt,
                                           std::vector<HistoryEntryDoc> entries);

// RFC 3339 with up to nine fraction digits; "" for the zero time.
std::string formatHistoryTime(const base::Time& t);
// "" gives the zero time; anything else must be RFC 3339.
base::Result<base::Time> parseHistoryTime(std::string_view s);

}  // namespace terminal
