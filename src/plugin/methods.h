// The nine terminal methods: the layer between the wire and the session
// manager. Each handler decodes its params, applies the defaults and the
// few checks that belong to the wire (a required session id, non-negative
// counts, base64 data), calls one manager or history operation and shapes
// its result; terminal errors become codes through mapTerminalError.
//
// The handlers sit in one table of {verb, handler}, in routing order: the
// request loop finds a verb there and nowhere else.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "plugin/config.h"
#include "pluginapi/envelope.h"
#include "terminal/types.h"

namespace terminal {
class Manager;
}

namespace plugin {

// What a handler answers: the encoded result, or the error record that the
// response carries instead.
using MethodResult = std::expected<std::string, pluginapi::Error>;

// The verbs of the handler table, in routing order.
const std::vector<std::string_view>& terminalVerbs();

// Runs the handler of `verb`. `resp` is the response the result will travel
// in: the history handler sizes its result to fit one frame with it.
MethodResult handleTerminalVerb(const terminal::Context& ctx, std::string_view verb, const json::Raw& params,
                                terminal::Manager& mgr, const pluginapi::Response& resp, const config& cfg);

// The code of a terminal error, by the first sentinel it wraps in the order
// invalid, not found, not owner, cursor expired, session limit, timeout,
// closed, unsupported, PTY I/O; "E_INTERNAL" otherwise. The message is the
// error's whole text.
pluginapi::Error mapTerminalError(const base::Error& err);
// As mapTerminalError, with the session-limit message naming MaxSessions.
pluginapi::Error createError(const base::Error& err, const config& cfg);

// Fills `out` from the params: empty or null params leave it zero, anything
// but an object fails with "params 必须是 JSON 对象", an object that does not
// fit with "params 解析失败: " and the decoder's text.
template <class T>
std::expected<void, pluginapi::Error> decodeObject(const json::Raw& params, T& out);

// The normalised client id of list and the history verbs, "default" for a
// blank one.
base::Result<std::string> normalizeClientIDParam(std::string_view id);

// ------------------------------------------------------------ params

struct createParams {
  std::string ClientID;
  std::optional<int64_t> Cols;
  std::optional<int64_t> Rows;
  std::string Shell;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("client_id", &createParams::ClientID), json::field("cols", &createParams::Cols),
                      json::field("rows", &createParams::Rows), json::field("shell", &createParams::Shell)};
  }
};

struct writeParams {
  std::string SessionID;
  std::string ClientID;
  std::string Data;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &writeParams::SessionID),
                      json::field("client_id", &writeParams::ClientID), json::field("data", &writeParams::Data)};
  }
};

struct resizeParams {
  std::string SessionID;
  std::string ClientID;
  int64_t Cols = 0;
  int64_t Rows = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &resizeParams::SessionID),
                      json::field("client_id", &resizeParams::ClientID), json::field("cols", &resizeParams::Cols),
                      json::field("rows", &resizeParams::Rows)};
  }
};

struct readParams {
  std::string SessionID;
  std::string ClientID;
  std::optional<uint64_t> Cursor;
  std::optional<int64_t> MaxBytes;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &readParams::SessionID),
                      json::field("client_id", &readParams::ClientID), json::field("cursor", &readParams::Cursor),
                      json::field("max_bytes", &readParams::MaxBytes)};
  }
};

struct attachParams {
  std::string SessionID;
  std::string ClientID;
  std::optional<uint64_t> Cursor;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &attachParams::SessionID),
                      json::field("client_id", &attachParams::ClientID), json::field("cursor", &attachParams::Cursor)};
  }
};

struct closeParams {
  std::string SessionID;
  std::string ClientID;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &closeParams::SessionID),
                      json::field("client_id", &closeParams::ClientID)};
  }
};

struct listParams {
  std::string ClientID;
  static constexpr auto jsonFields() { return std::tuple{json::field("client_id", &listParams::ClientID)}; }
};

struct historyParams {
  std::string SessionID;
  std::string ClientID;
  std::optional<int64_t> Limit;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &historyParams::SessionID),
                      json::field("client_id", &historyParams::ClientID), json::field("limit", &historyParams::Limit)};
  }
};

struct historyClearParams {
  std::string SessionID;
  std::string ClientID;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &historyClearParams::SessionID),
                      json::field("client_id", &historyClearParams::ClientID)};
  }
};

// ------------------------------------------------------------ results

struct createResult {
  std::string SessionID;
  std::string ClientID;
  std::string Shell;
  int64_t PID = 0;
  int64_t Cols = 0;
  int64_t Rows = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &createResult::SessionID),
                      json::field("client_id", &createResult::ClientID), json::field("shell", &createResult::Shell),
                      json::field("pid", &createResult::PID), json::field("cols", &createResult::Cols),
                      json::field("rows", &createResult::Rows)};
  }
};

struct writeResult {
  int64_t Written = 0;
  static constexpr auto jsonFields() { return std::tuple{json::field("written", &writeResult::Written)}; }
};

struct resizeResult {
  int64_t Cols = 0;
  int64_t Rows = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("cols", &resizeResult::Cols), json::field("rows", &resizeResult::Rows)};
  }
};

struct readResult {
  json::Base64 Data;
  int64_t Bytes = 0;
  uint64_t Cursor = 0;
  bool Replay = false;
  bool EOF_ = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("data", &readResult::Data), json::field("bytes", &readResult::Bytes),
                      json::field("cursor", &readResult::Cursor), json::field("replay", &readResult::Replay),
                      json::field("eof", &readResult::EOF_)};
  }
};

struct attachResult {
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
    return std::tuple{json::field("session_id", &attachResult::SessionID),
                      json::field("client_id", &attachResult::ClientID),
                      json::field("attached", &attachResult::Attached), json::field("cursor", &attachResult::Cursor),
                      json::field("replay_bytes", &attachResult::ReplayBytes), json::field("eof", &attachResult::EOF_),
                      json::field("shell", &attachResult::Shell), json::field("pid", &attachResult::PID),
                      json::field("cols", &attachResult::Cols), json::field("rows", &attachResult::Rows),
                      json::field("created_at", &attachResult::CreatedAt),
                      json::field("last_active", &attachResult::LastActive),
                      json::field("idle_expires_at", &attachResult::IdleExpiresAt)};
  }
};

struct closeResult {
  bool Closed = false;
  static constexpr auto jsonFields() { return std::tuple{json::field("closed", &closeResult::Closed)}; }
};

struct historyEntryResult {
  std::string SessionID;
  uint64_t Seq = 0;
  std::string At;
  json::Base64 Data;
  int64_t Bytes = 0;
  int64_t OriginalBytes = 0;
  bool Truncated = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &historyEntryResult::SessionID),
                      json::field("seq", &historyEntryResult::Seq), json::field("at", &historyEntryResult::At),
                      json::field("data", &historyEntryResult::Data), json::field("bytes", &historyEntryResult::Bytes),
                      json::field("original_bytes", &historyEntryResult::OriginalBytes),
                      json::field("truncated", &historyEntryResult::Truncated)};
  }
};

struct historyResult {
  bool Enabled = false;
  std::string ClientID;
  std::string SessionID;
  std::vector<historyEntryResult> Entries;
  int64_t Count = 0;
  int64_t Limit = 0;
  int64_t MaxEntries = 0;
  std::string StorageError;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("enabled", &historyResult::Enabled),
                      json::field("client_id", &historyResult::ClientID),
                      json::field("session_id", &historyResult::SessionID, json::OmitEmpty),
                      json::field("entries", &historyResult::Entries), json::field("count", &historyResult::Count),
                      json::field("limit", &historyResult::Limit), json::field("max_entries", &historyResult::MaxEntries),
                      json::field("storage_error", &historyResult::StorageError, json::OmitEmpty)};
  }
};

struct historyClearResult {
  int64_t ClearedSessions = 0;
  int64_t ClearedEntries = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("cleared_sessions", &historyClearResult::ClearedSessions),
                      json::field("cleared_entries", &historyClearResult::ClearedEntries)};
  }
};

// ------------------------------------------------------------ template

pluginapi::Error invalid(std::string message);

template <class T>
std::expected<void, pluginapi::Error> decodeObject(const json::Raw& params, T& out) {
  if (params.text.empty() || params.text == "null") return {};  // every field absent
  if (params.text[0] != '{') return std::unexpected(invalid("params 必须是 JSON 对象"));
  if (auto s = json::decode(params.text, out); !s)
    return std::unexpected(invalid("params 解析失败: " + s.error().text()));
  return {};
}

}  // namespace plugin
