// Params are encoded from small records rather than formatted by hand, so a
// session id or a shell path can never break the JSON; results are decoded
// into records that name only the fields the development host uses (the
// decoder ignores the rest).
//
// One request at a time: call() sends a request and reads frames until the
// answer with its id comes, or the server's ending notice, or the end of
// the connection.
#include "client.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "pluginapi/envelope.h"
#include "pluginapi/frame.h"
#include "server_dir.h"

namespace host::devhost {

const base::Error ErrInvalid = base::Error::sentinel("E_INVALID");
const base::Error ErrNotFound = base::Error::sentinel("E_NOTFOUND");
const base::Error ErrUnauthorized = base::Error::sentinel("E_UNAUTHORIZED");
const base::Error ErrConflict = base::Error::sentinel("E_CONFLICT");
const base::Error ErrRateLimit = base::Error::sentinel("E_RATELIMIT");
const base::Error ErrUpstream = base::Error::sentinel("E_UPSTREAM");
const base::Error ErrUnsupported = base::Error::sentinel("E_UNSUPPORTED");
const base::Error ErrInternal = base::Error::sentinel("E_INTERNAL");
const base::Error ErrRefused = base::Error::sentinel("request refused by the plugin");
const base::Error ErrServerGone = base::Error::sentinel("the tirn-devhost server went away");

namespace {

// The server answers in turn: a request may wait behind other clients'
// ones, each bounded by the plugin's own limits (plugin_link.h).
constexpr std::chrono::milliseconds kCallTimeout{60000};
// How long a server that is stopping may take: it closes every session.
constexpr std::chrono::milliseconds kStopWait{30000};
// Reading the notice a server left before it closed the connection.
constexpr std::chrono::milliseconds kNoticeWait{200};

base::Error refusal(const pluginapi::Error& e) {
  static const std::array<const base::Error*, 8> codes = {&ErrInvalid,  &ErrNotFound, &ErrUnauthorized,
                                                          &ErrConflict, &ErrRateLimit, &ErrUpstream,
                                                          &ErrUnsupported, &ErrInternal};
  for (const base::Error* c : codes)
    if (c->text() == e.Code) return base::Error::make(e.text(), {*c, ErrRefused});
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

// Settings as a sorted list of "NAME=VALUE", the later of two for one
// name winning, as the plugin's environment would have it.
std::vector<std::string> settingList(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::map<std::string, std::string> last;
  for (const auto& [name, value] : settings) last[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : last) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> settingList(const std::vector<std::string>& given) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& s : given) {
    const auto eq = s.find('=');
    pairs.emplace_back(s.substr(0, eq), eq == std::string::npos ? "" : s.substr(eq + 1));
  }
  return settingList(pairs);
}

std::string joinWords(const std::vector<std::string>& words, std::string_view flag) {
  if (words.empty()) return "no " + std::string(flag);
  std::string out;
  for (const auto& w : words) out += fmt::format("{}{} {}", out.empty() ? "" : " ", flag, w);
  return out;
}

// What differs between the options the command line gave and the running
// server's, as "--state /a (this command: --state /b)"; empty when nothing.
std::string optionDifference(const ClientOptions& opts, const wire::ServerInfo& server) {
  std::vector<std::string> diffs;
  if (opts.stateGiven && absolutePath(opts.start.stateDir) != server.StateDir)
    diffs.push_back(fmt::format("--state {} (this command: --state {})", server.StateDir,
                                absolutePath(opts.start.stateDir)));
  if (opts.pluginGiven && absolutePath(opts.start.plugin) != server.Plugin)
    diffs.push_back(fmt::format("--plugin {} (this command: --plugin {})", server.Plugin,
                                absolutePath(opts.start.plugin)));
  if (!opts.start.settings.empty()) {
    const auto mine = settingList(opts.start.settings), theirs = settingList(server.Settings);
    if (mine != theirs)
      diffs.push_back(fmt::format("{} (this command: {})", joinWords(theirs, "--set"), joinWords(mine, "--set")));
  }
  std::string out;
  for (const auto& d : diffs) out += (out.empty() ? "" : "; ") + d;
  return out;
}

// The server is gone, for `cause`.
base::Error gone(const base::Error& cause) {
  const std::string why = cause.is(base::ErrEOF) ? "it closed the connection" : cause.text();
  return base::Error::make(fmt::format("{} ({})", ErrServerGone.text(), why), {ErrServerGone, cause});
}

}  // namespace

ClientOptions clientOptions(const Options& opts, Reach reach) {
  ClientOptions c;
  c.start = {opts.plugin, opts.stateDir, opts.settings};
  c.stateGiven = opts.stateGiven;
  c.pluginGiven = opts.pluginGiven;
  c.reach = reach;
  return c;
}

base::Result<Client> Client::connect(const ClientOptions& opts) {
  for (int attempt = 0;; ++attempt) {
    auto fd = reachServer(opts.start, opts.reach);
    if (!fd) return base::fail(fd.error());
    Client c(std::move(*fd));
    auto info = c.call(wire::kInfo, "");
    if (!info) return base::fail(base::Error::make(c.describe(info.error())));
    auto decoded = decodeResult<wire::ServerInfo>(*info);
    if (!decoded) return base::fail(decoded.error());
    c.server_ = std::move(*decoded);
    if (opts.reach == Reach::ExistingOnly) return c;
    const std::string diff = optionDifference(opts, c.server_);
    if (diff.empty()) return c;
    // A server nobody uses is started again with these options.
    if (attempt == 0) {
      auto stop = c.call(wire::kStop, json::encode(wire::StopParams{true}));
      if (stop) {
        (void)c.waitGone();
        continue;
      }
      if (!stop.error().is(ErrRefused)) return base::fail(base::Error::make(c.describe(stop.error())));
    }
    return base::fail(base::Error::make(
        fmt::format("the running server was started with other options: {}; it is in use, so it keeps them "
                    "(tirn-devhost kill-server ends it and its sessions)",
                    diff)));
  }
}

base::Error Client::lost(const base::Error& cause) {
  conn_.reset();
  return gone(cause);
}

base::Result<std::string> Client::call(std::string_view method, std::string params) {
  if (!conn_) return base::fail(gone(base::ErrEOF));
  pluginapi::Request req;
  req.ID = fmt::format("c-{}", ++seq_);
  req.Method = std::string(method);
  req.Params = json::Raw{std::move(params)};
  const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
  pluginapi::FdWriter w(conn_.get());
  w.setDeadline(deadline);
  if (auto st = pluginapi::WriteFrame(w, json::encode(req)); !st) {
    // The server may have said why before it closed the connection.
    (void)readNotice(kNoticeWait);
    return base::fail(lost(st.error()));
  }
  pluginapi::FdReader r(conn_.get());
  r.setDeadline(deadline);
  for (;;) {
    auto payload = pluginapi::ReadFrame(r, pluginapi::MaxFrameBytes);
    if (!payload) return base::fail(lost(payload.error()));
    auto env = pluginapi::DecodeFrame(*payload);
    if (!env) return base::fail(lost(env.error()));
    if (const auto* ev = std::get_if<pluginapi::Event>(&*env); ev && ev->Event == wire::kEndingEvent) {
      wire::EndingData d;
      (void)json::decode(ev->Data.text, d);
      ending_ = d.Reason;
      return base::fail(lost(base::Error::make(d.Reason)));
    }
    const auto* resp = pluginapi::asResponse(*env);
    if (!resp || resp->ID != req.ID) continue;
    if (resp->Error) return base::fail(refusal(*resp->Error));
    return resp->Result.text;
  }
}

base::Result<std::string> Client::callPlugin(std::string_view verb, std::string params) {
  return call(fmt::format("{}{}", wire::kPluginPrefix, verb), std::move(params));
}

base::Status Client::readNotice(std::chrono::milliseconds limit) {
  if (!conn_) return base::fail(gone(base::ErrEOF));
  pluginapi::FdReader r(conn_.get());
  r.setDeadline(std::chrono::steady_clock::now() + limit);
  for (;;) {
    auto payload = pluginapi::ReadFrame(r, pluginapi::MaxFrameBytes);
    if (!payload) return base::fail(lost(payload.error()));
    auto env = pluginapi::DecodeFrame(*payload);
    if (!env) return base::fail(lost(env.error()));
    if (const auto* ev = std::get_if<pluginapi::Event>(&*env); ev && ev->Event == wire::kEndingEvent) {
      wire::EndingData d;
      (void)json::decode(ev->Data.text, d);
      ending_ = d.Reason;
    }
  }
}

base::Status Client::takeNotices() {
  if (!conn_) return base::fail(gone(base::ErrEOF));
  pollfd p{conn_.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return {};
  return readNotice(kNoticeWait);
}

base::Status Client::waitGone() {
  auto st = readNotice(kStopWait);
  if (!st && st.error().is(base::ErrEOF)) return {};
  return st;
}

base::Result<SessionInfo> Client::create(int cols, int rows) {
  auto r = callPlugin("create", json::encode(CreateParams{cols, rows}));
  if (!r) return base::fail(r.error());
  return decodeResult<SessionInfo>(*r);
}

base::Result<int64_t> Client::write(const std::string& session, std::string_view bytes) {
  auto r = callPlugin("write", json::encode(WriteParams{session, base::base64Encode(bytes)}));
  if (!r) return base::fail(r.error());
  auto a = decodeResult<WriteAnswer>(*r);
  if (!a) return base::fail(a.error());
  return a->Written;
}

base::Result<ReadOutput> Client::read(const std::string& session, std::optional<uint64_t> cursor, int64_t maxBytes) {
  auto r = callPlugin("read", json::encode(CursorParams{session, cursor, maxBytes}));
  if (!r) return base::fail(r.error());
  auto a = decodeResult<ReadAnswer>(*r);
  if (!a) return base::fail(a.error());
  auto data = base::base64Decode(a->Data);
  if (!data) return base::fail(base::prefix("read data", data.error()));
  return ReadOutput{std::move(*data), a->Cursor, a->Replay, a->Eof};
}

base::Result<AttachState> Client::attach(const std::string& session, std::optional<uint64_t> cursor) {
  auto r = callPlugin("attach", json::encode(CursorParams{session, cursor, std::nullopt}));
  if (!r) return base::fail(r.error());
  auto a = decodeResult<AttachAnswer>(*r);
  if (!a) return base::fail(a.error());
  return AttachState{a->Cursor, a->ReplayBytes, a->Eof};
}

base::Status Client::resize(const std::string& session, int cols, int rows) {
  auto r = callPlugin("resize", json::encode(ResizeParams{session, cols, rows}));
  if (!r) return base::fail(r.error());
  return {};
}

base::Status Client::close(const std::string& session) {
  auto r = callPlugin("close", json::encode(SessionParams{session, std::nullopt}));
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<std::vector<SessionInfo>> Client::list() {
  auto r = callPlugin("list", "");
  if (!r) return base::fail(r.error());
  auto a = decodeResult<ListAnswer>(*r);
  if (!a) return base::fail(a.error());
  return std::move(a->Sessions);
}

base::Result<HistoryAnswer> Client::history(const std::string& session, int64_t limit) {
  auto r = callPlugin("history", json::encode(SessionParams{session, limit}));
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

base::Result<std::vector<wire::ClientRecord>> Client::clients() {
  auto r = call(wire::kClients, "");
  if (!r) return base::fail(r.error());
  auto a = decodeResult<wire::ClientsResult>(*r);
  if (!a) return base::fail(a.error());
  return std::move(a->Clients);
}

base::Result<std::vector<wire::SessionRecord>> Client::sessions() {
  auto r = call(wire::kSessions, "");
  if (!r) return base::fail(r.error());
  auto a = decodeResult<wire::SessionsResult>(*r);
  if (!a) return base::fail(a.error());
  return std::move(a->Sessions);
}

base::Result<std::optional<uint64_t>> Client::show(const std::string& session) {
  auto r = call(wire::kAttach, json::encode(wire::SessionParams{session}));
  if (!r) return base::fail(r.error());
  auto a = decodeResult<wire::AttachResult>(*r);
  if (!a) return base::fail(a.error());
  return a->Cursor;
}

base::Status Client::hide() {
  auto r = call(wire::kDetach, "");
  if (!r) return base::fail(r.error());
  return {};
}

base::Status Client::stopServer() {
  auto r = call(wire::kStop, "");
  if (!r) return base::fail(r.error());
  return waitGone();
}

void Client::disconnect() { conn_.reset(); }

std::string Client::describe(const base::Error& err) {
  if (err.is(ErrRefused)) return err.text();
  if (!ending_.empty()) return ending_;
  if (err.is(ErrServerGone) && !server_.Log.empty()) return fmt::format("{}; its log: {}", err.text(), server_.Log);
  return err.text();
}

}  // namespace host::devhost
