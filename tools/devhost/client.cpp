// Params are encoded from small records rather than formatted by hand, so a
// session id or a shell path can never break the JSON; results are decoded
// into records that name only the fields the development host uses (the
// decoder ignores the rest).
#include "client.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"

namespace host::devhost {

const base::Error ErrRefused = base::Error::sentinel("request refused by the plugin");

namespace {

// Longer than any single request can take inside the plugin: a write may
// wait 64 x 100 ms for a full terminal, a close 3 s + 1 s for a stubborn
// shell.
constexpr std::chrono::milliseconds kCallTimeout{15000};

base::Error refusal(const pluginapi::Error& e) {
  if (const base::Error* code = pluginapi::codeSentinel(e.Code)) return base::Error::make(e.text(), {*code, ErrRefused});
  return base::Error::make(e.text(), {ErrRefused});
}

template <class T>
base::Result<T> decodeResult(const std::string& text) {
  T out{};
  if (auto st = json::decode(text, out); !st)
    return base::fail(base::prefix(fmt::format("undecodable result {}", text.substr(0, 200)), st.error()));
  return out;
}

struct CreateParams {
  int64_t Cols = 0;
  int64_t Rows = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("cols", &CreateParams::Cols), json::field("rows", &CreateParams::Rows)};
  }
};

struct WriteParams {
  std::string SessionID;
  std::string Data;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &WriteParams::SessionID), json::field("data", &WriteParams::Data)};
  }
};

struct WriteAnswer {
  int64_t Written = 0;
  static constexpr auto jsonFields() { return std::tuple{json::field("written", &WriteAnswer::Written)}; }
};

struct CursorParams {
  std::string SessionID;
  std::optional<uint64_t> Cursor;
  std::optional<int64_t> MaxBytes;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &CursorParams::SessionID),
                      json::field("cursor", &CursorParams::Cursor, json::OmitEmpty),
                      json::field("max_bytes", &CursorParams::MaxBytes, json::OmitEmpty)};
  }
};

struct ReadAnswer {
  std::string Data;
  uint64_t Cursor = 0;
  bool Replay = false;
  bool Eof = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("data", &ReadAnswer::Data), json::field("cursor", &ReadAnswer::Cursor),
                      json::field("replay", &ReadAnswer::Replay), json::field("eof", &ReadAnswer::Eof)};
  }
};

struct AttachAnswer {
  uint64_t Cursor = 0;
  int64_t ReplayBytes = 0;
  bool Eof = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("cursor", &AttachAnswer::Cursor),
                      json::field("replay_bytes", &AttachAnswer::ReplayBytes),
                      json::field("eof", &AttachAnswer::Eof)};
  }
};

struct ResizeParams {
  std::string SessionID;
  int64_t Cols = 0;
  int64_t Rows = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &ResizeParams::SessionID), json::field("cols", &ResizeParams::Cols),
                      json::field("rows", &ResizeParams::Rows)};
  }
};

struct SessionParams {
  std::string SessionID;
  std::optional<int64_t> Limit;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &SessionParams::SessionID, json::OmitEmpty),
                      json::field("limit", &SessionParams::Limit, json::OmitEmpty)};
  }
};

struct ListAnswer {
  std::vector<SessionInfo> Sessions;
  static constexpr auto jsonFields() { return std::tuple{json::field("sessions", &ListAnswer::Sessions)}; }
};

struct HistoryEntryAnswer {
  std::string SessionID;
  uint64_t Seq = 0;
  std::string At;
  std::string Data;
  int64_t OriginalBytes = 0;
  bool Truncated = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &HistoryEntryAnswer::SessionID),
                      json::field("seq", &HistoryEntryAnswer::Seq), json::field("at", &HistoryEntryAnswer::At),
                      json::field("data", &HistoryEntryAnswer::Data),
                      json::field("original_bytes", &HistoryEntryAnswer::OriginalBytes),
                      json::field("truncated", &HistoryEntryAnswer::Truncated)};
  }
};

struct HistoryAnswerRecord {
  bool Enabled = false;
  std::vector<HistoryEntryAnswer> Entries;
  std::string StorageError;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("enabled", &HistoryAnswerRecord::Enabled),
                      json::field("entries", &HistoryAnswerRecord::Entries),
                      json::field("storage_error", &HistoryAnswerRecord::StorageError)};
  }
};

std::string lastLine(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find_last_of('\n', text.size() - 1);
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    line = base::trimSpace(line);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text = text.substr(0, nl);
  }
  return "";
}

// The plugin's environment: ours, so the shells get PATH, LANG and the like,
// without TIRN_* variables that would change the plugin behind the
// options' back.
std::vector<std::string> pluginEnv(const ClientOptions& opts) {
  std::vector<std::string> env;
  for (auto& kv : host::currentEnviron())
    if (!kv.starts_with("TIRN_")) env.push_back(std::move(kv));
  host::setEnv(env, "TIRN_STATE_DIR", opts.stateDir);
  for (const auto& [name, value] : opts.settings) host::setEnv(env, name, value);
  return env;
}

}  // namespace

std::string pluginEnding(const host::ExitStatus& st, std::string_view stderrText) {
  std::string line = lastLine(stderrText);
  if (line.empty()) return st.text();
  return fmt::format("{}: {}", st.text(), line);
}

base::Result<Client> Client::start(const ClientOptions& opts) {
  host::StartOptions so;
  so.binary = opts.plugin;
  so.env = pluginEnv(opts);
  so.timeout = kCallTimeout;
  auto p = host::Plugin::start(std::move(so));
  if (!p) return base::fail(base::prefix("start the plugin", p.error()));
  if (auto hello = p->handshake(); !hello) {
    if (auto st = p->exitStatus())
      return base::fail(base::Error::make("the plugin exited (" + pluginEnding(*st, p->stderrText()) + ")"));
    return base::fail(base::prefix("hello with the plugin", hello.error()));
  }
  return Client(std::move(*p));
}

base::Result<std::string> Client::call(std::string_view verb, std::string params) {
  auto resp = plugin_.call(fmt::format("terminal.{}", verb), std::move(params));
  if (!resp) return base::fail(resp.error());
  if (resp->Error) return base::fail(refusal(*resp->Error));
  return resp->Result.text;
}

base::Result<SessionInfo> Client::create(int cols, int rows) {
  auto r = call("create", json::encode(CreateParams{cols, rows}));
  if (!r) return base::fail(r.error());
  return decodeResult<SessionInfo>(*r);
}

base::Result<int64_t> Client::write(const std::string& session, std::string_view bytes) {
  auto r = call("write", json::encode(WriteParams{session, base::base64Encode(bytes)}));
  if (!r) return base::fail(r.error());
  auto a = decodeResult<WriteAnswer>(*r);
  if (!a) return base::fail(a.error());
  return a->Written;
}

base::Result<ReadOutput> Client::read(const std::string& session, std::optional<uint64_t> cursor, int64_t maxBytes) {
  auto r = call("read", json::encode(CursorParams{session, cursor, maxBytes}));
  if (!r) return base::fail(r.error());
  auto a = decodeResult<ReadAnswer>(*r);
  if (!a) return base::fail(a.error());
  auto data = base::base64Decode(a->Data);
  if (!data) return base::fail(base::prefix("read data", data.error()));
  return ReadOutput{std::move(*data), a->Cursor, a->Replay, a->Eof};
}

base::Result<AttachState> Client::attach(const std::string& session, std::optional<uint64_t> cursor) {
  auto r = call("attach", json::encode(CursorParams{session, cursor, std::nullopt}));
  if (!r) return base::fail(r.error());
  auto a = decodeResult<AttachAnswer>(*r);
  if (!a) return base::fail(a.error());
  return AttachState{a->Cursor, a->ReplayBytes, a->Eof};
}

base::Status Client::resize(const std::string& session, int cols, int rows) {
  auto r = call("resize", json::encode(ResizeParams{session, cols, rows}));
  if (!r) return base::fail(r.error());
  return {};
}

base::Status Client::close(const std::string& session) {
  auto r = call("close", json::encode(SessionParams{session, std::nullopt}));
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<std::vector<SessionInfo>> Client::list() {
  auto r = call("list", "");
  if (!r) return base::fail(r.error());
  auto a = decodeResult<ListAnswer>(*r);
  if (!a) return base::fail(a.error());
  return std::move(a->Sessions);
}

base::Result<HistoryAnswer> Client::history(const std::string& session, int64_t limit) {
  auto r = call("history", json::encode(SessionParams{session, limit}));
  if (!r) return base::fail(r.error());
  auto a = decodeResult<HistoryAnswerRecord>(*r);
  if (!a) return base::fail(a.error());
  HistoryAnswer out{a->Enabled, {}, a->StorageError};
  for (auto& e : a->Entries) {
    auto data = base::base64Decode(e.Data);
    if (!data) return base::fail(base::prefix("history data", data.error()));
    out.entries.push_back({e.SessionID, e.Seq, e.At, std::move(*data), e.OriginalBytes, e.Truncated});
  }
  return out;
}

void Client::stop() { (void)plugin_.stop(); }

std::string Client::describe(const base::Error& err) {
  if (err.is(ErrRefused)) return err.text();
  // A broken connection: the plugin has usually just died, and host::Plugin
  // has already waited a moment for it to become reapable.
  if (auto st = plugin_.exitStatus()) return "the plugin exited (" + pluginEnding(*st, plugin_.stderrText()) + ")";
  return err.text();
}

}  // namespace host::devhost
