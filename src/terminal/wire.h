// The wire schema of the terminal methods: the params and result record of
// each verb, and Info and AttachInfo, the public descriptions of a session.
//
// Each record is declared once, with its JSON keys in field order, and read
// and written through base/json.h, which is all this header depends on: the
// plugin decodes params and encodes results with these records, and a
// client (the development host) encodes params and decodes results with the
// very same ones, without pulling in sessions or pseudo-terminals.
//
// Params. Fields the plugin reads as their zero value when absent are left
// out when a client leaves them empty (client ids, shells, absent optional
// numbers, the session filter of the history verbs), so a client sends only
// what it set; the plugin's reading does not depend on it. Required session
// ids are always written.
//
// Results. Every key is written in the order declared, lists as arrays ("[]"
// when empty); only the history result leaves out an empty session id and
// an empty storage error. Byte data travels as standard base64 (json::Base64
// holds the decoded bytes), times as RFC 3339 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace terminal {

// ------------------------------------------------------------ sessions

// The public description of a session; every key always present.
struct Info {
  std::string SessionID;
  std::string ClientID;
  std::string Shell;
  int64_t PID = 0;
  int64_t Cols = 0;
  int64_t Rows = 0;
  std::string CreatedAt;   // RFC 3339, local zone
  std::string LastActive;  // RFC 3339, local zone
  uint64_t Cursor = 0;
  bool EOF_ = false;  // "EOF" is the C library's macro
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &Info::SessionID),
                      json::field("client_id", &Info::ClientID),
                      json::field("shell", &Info::Shell),
                      json::field("pid", &Info::PID),
                      json::field("cols", &Info::Cols),
                      json::field("rows", &Info::Rows),
                      json::field("created_at", &Info::CreatedAt),
                      json::field("last_active", &Info::LastActive),
                      json::field("cursor", &Info::Cursor),
                      json::field("eof", &Info::EOF_)};
  }
};

// The result of attaching; the manager fills IdleExpiresAt.
struct AttachInfo {
  terminal::Info Info;
  uint64_t Cursor = 0;
  int64_t ReplayBytes = 0;
  std::string IdleExpiresAt;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("info", &AttachInfo::Info), json::field("cursor", &AttachInfo::Cursor),
                      json::field("replay_bytes", &AttachInfo::ReplayBytes),
                      json::field("idle_expires_at", &AttachInfo::IdleExpiresAt)};
  }
};

// ------------------------------------------------------------ params

struct CreateParams {
  std::string ClientID;
  std::optional<int64_t> Cols;
  std::optional<int64_t> Rows;
  std::string Shell;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("client_id", &CreateParams::ClientID, json::OmitEmpty),
                      json::field("cols", &CreateParams::Cols, json::OmitEmpty),
                      json::field("rows", &CreateParams::Rows, json::OmitEmpty),
                      json::field("shell", &CreateParams::Shell, json::OmitEmpty)};
  }
};

struct WriteParams {
  std::string SessionID;
  std::string ClientID;
  std::string Data;  // base64, decoded by the handler for its own message
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &WriteParams::SessionID),
                      json::field("client_id", &WriteParams::ClientID, json::OmitEmpty),
                      json::field("data", &WriteParams::Data)};
  }
};

struct ResizeParams {
  std::string SessionID;
  std::string ClientID;
  int64_t Cols = 0;
  int64_t Rows = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &ResizeParams::SessionID),
                      json::field("client_id", &ResizeParams::ClientID, json::OmitEmpty),
                      json::field("cols", &ResizeParams::Cols), json::field("rows", &ResizeParams::Rows)};
  }
};

struct ReadParams {
  std::string SessionID;
  std::string ClientID;
  std::optional<uint64_t> Cursor;
  std::optional<int64_t> MaxBytes;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &ReadParams::SessionID),
                      json::field("client_id", &ReadParams::ClientID, json::OmitEmpty),
                      json::field("cursor", &ReadParams::Cursor, json::OmitEmpty),
                      json::field("max_bytes", &ReadParams::MaxBytes, json::OmitEmpty)};
  }
};

struct AttachParams {
  std::string SessionID;
  std::string ClientID;
  std::optional<uint64_t> Cursor;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &AttachParams::SessionID),
                      json::field("client_id", &AttachParams::ClientID, json::OmitEmpty),
                      json::field("cursor", &AttachParams::Cursor, json::OmitEmpty)};
  }
};

struct CloseParams {
  std::string SessionID;
  std::string ClientID;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &CloseParams::SessionID),
                      json::field("client_id", &CloseParams::ClientID, json::OmitEmpty)};
  }
};

struct ListParams {
  std::string ClientID;  // blank: every client's sessions
  static constexpr auto jsonFields() {
    return std::tuple{json::field("client_id", &ListParams::ClientID, json::OmitEmpty)};
  }
};

// A history query's limit: kDefaultHistoryLimit when absent or 0 or less, at
// most kMaxHistoryLimit.
inline constexpr int64_t kDefaultHistoryLimit = 50;
inline constexpr int64_t kMaxHistoryLimit = 200;

struct HistoryParams {
  std::string SessionID;  // empty: every session of the client
  std::string ClientID;
  std::optional<int64_t> Limit;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &HistoryParams::SessionID, json::OmitEmpty),
                      json::field("client_id", &HistoryParams::ClientID, json::OmitEmpty),
                      json::field("limit", &HistoryParams::Limit, json::OmitEmpty)};
  }
};

struct HistoryClearParams {
  std::string SessionID;  // empty: every session of the client
  std::string ClientID;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &HistoryClearParams::SessionID, json::OmitEmpty),
                      json::field("client_id", &HistoryClearParams::ClientID, json::OmitEmpty)};
  }
};

// ------------------------------------------------------------ results

struct CreateResult {
  std::string SessionID;
  std::string ClientID;
  std::string Shell;
  int64_t PID = 0;
  int64_t Cols = 0;
  int64_t Rows = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &CreateResult::SessionID),
                      json::field("client_id", &CreateResult::ClientID),
                      json::field("shell", &CreateResult::Shell),
                      json::field("pid", &CreateResult::PID),
                      json::field("cols", &CreateResult::Cols),
                      json::field("rows", &CreateResult::Rows)};
  }
};

struct WriteResult {
  int64_t Written = 0;
  static constexpr auto jsonFields() { return std::tuple{json::field("written", &WriteResult::Written)}; }
};

struct ResizeResult {
  int64_t Cols = 0;
  int64_t Rows = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("cols", &ResizeResult::Cols), json::field("rows", &ResizeResult::Rows)};
  }
};

struct ReadResult {
  json::Base64 Data;
  int64_t Bytes = 0;
  uint64_t Cursor = 0;
  bool Replay = false;
  bool EOF_ = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("data", &ReadResult::Data), json::field("bytes", &ReadResult::Bytes),
                      json::field("cursor", &ReadResult::Cursor), json::field("replay", &ReadResult::Replay),
                      json::field("eof", &ReadResult::EOF_)};
  }
};

struct AttachResult {
  std::string SessionID;
  std::string ClientID;
  bool Attached = false;
  uint64_t Cursor = 0;
  int64_t ReplayBytes = 0;
  bool EOF_ = false;
  std::string Shell;
  int64_t PID = 0;
  int64_t Cols = 0;
  int64_t Rows = 0;
  std::string CreatedAt;
  std::string LastActive;
  std::string IdleExpiresAt;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &AttachResult::SessionID),
                      json::field("client_id", &AttachResult::ClientID),
                      json::field("attached", &AttachResult::Attached),
                      json::field("cursor", &AttachResult::Cursor),
                      json::field("replay_bytes", &AttachResult::ReplayBytes),
                      json::field("eof", &AttachResult::EOF_),
                      json::field("shell", &AttachResult::Shell),
                      json::field("pid", &AttachResult::PID),
                      json::field("cols", &AttachResult::Cols),
                      json::field("rows", &AttachResult::Rows),
                      json::field("created_at", &AttachResult::CreatedAt),
                      json::field("last_active", &AttachResult::LastActive),
                      json::field("idle_expires_at", &AttachResult::IdleExpiresAt)};
  }
};

struct CloseResult {
  bool Closed = false;
  static constexpr auto jsonFields() { return std::tuple{json::field("closed", &CloseResult::Closed)}; }
};

struct ListResult {
  std::vector<Info> Sessions;
  int64_t Count = 0;
  int64_t MaxSessions = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("sessions", &ListResult::Sessions), json::field("count", &ListResult::Count),
                      json::field("max_sessions", &ListResult::MaxSessions)};
  }
};

struct HistoryEntryResult {
  std::string SessionID;
  uint64_t Seq = 0;
  std::string At;
  json::Base64 Data;
  int64_t Bytes = 0;
  int64_t OriginalBytes = 0;
  bool Truncated = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &HistoryEntryResult::SessionID),
                      json::field("seq", &HistoryEntryResult::Seq),
                      json::field("at", &HistoryEntryResult::At),
                      json::field("data", &HistoryEntryResult::Data),
                      json::field("bytes", &HistoryEntryResult::Bytes),
                      json::field("original_bytes", &HistoryEntryResult::OriginalBytes),
                      json::field("truncated", &HistoryEntryResult::Truncated)};
  }
};

struct HistoryResult {
  bool Enabled = false;
  std::string ClientID;
  std::string SessionID;
  std::vector<HistoryEntryResult> Entries;
  int64_t Count = 0;
  int64_t Limit = 0;
  int64_t MaxEntries = 0;
  std::string StorageError;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("enabled", &HistoryResult::Enabled),
                      json::field("client_id", &HistoryResult::ClientID),
                      json::field("session_id", &HistoryResult::SessionID, json::OmitEmpty),
                      json::field("entries", &HistoryResult::Entries),
                      json::field("count", &HistoryResult::Count),
                      json::field("limit", &HistoryResult::Limit),
                      json::field("max_entries", &HistoryResult::MaxEntries),
                      json::field("storage_error", &HistoryResult::StorageError, json::OmitEmpty)};
  }
};

struct HistoryClearResult {
  int64_t ClearedSessions = 0;
  int64_t ClearedEntries = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("cleared_sessions", &HistoryClearResult::ClearedSessions),
                      json::field("cleared_entries", &HistoryClearResult::ClearedEntries)};
  }
};

}  // namespace terminal
