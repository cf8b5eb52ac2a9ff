#include "plugin/methods.h"

#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "plugin/reply.h"
#include "terminal/history.h"
#include "terminal/manager.h"
#include "terminal/wire.h"

namespace plugin {

pluginapi::Error invalid(std::string message) { return methodError(pluginapi::CodeInvalid, std::move(message)); }

pluginapi::Error mapTerminalError(const base::Error& err) {
  static const std::pair<const base::Error*, std::string_view> kOrder[] = {
      {&terminal::ErrInvalidArgument, pluginapi::CodeInvalid},
      {&terminal::ErrSessionNotFound, pluginapi::CodeNotFound},
      {&terminal::ErrNotOwner, pluginapi::CodeUnauthorized},
      {&terminal::ErrCursorExpired, pluginapi::CodeConflict},
      {&terminal::ErrSessionLimit, pluginapi::CodeRateLimit},
      {&terminal::ErrTimeout, pluginapi::CodeUpstream},
      {&terminal::ErrSessionClosed, pluginapi::CodeConflict},
      {&terminal::ErrPTYUnsupported, pluginapi::CodeUnsupported},
      {&terminal::ErrPTYIO, pluginapi::CodeUpstream}};
  for (const auto& [sentinel, code] : kOrder)
    if (err.is(*sentinel)) return methodError(code, err.text());
  return methodError(pluginapi::CodeInternal, err.text());
}

pluginapi::Error createError(const base::Error& err, const Config& cfg) {
  pluginapi::Error e = mapTerminalError(err);
  if (err.is(terminal::ErrSessionLimit))
    e.Message = fmt::format("会话数已达上限 {}，请先关闭空闲会话", cfg.MaxSessions);
  return e;
}

base::Result<std::string> normalizeClientIDParam(std::string_view id) { return terminal::NormalizeClientID(id); }

namespace {

using Handler = MethodResult (*)(const terminal::Context&, const json::Raw&, terminal::Manager&,
                                 const pluginapi::Response&, const Config&);

std::unexpected<pluginapi::Error> refuse(pluginapi::Error e) { return std::unexpected(std::move(e)); }

std::expected<void, pluginapi::Error> requireSession(const std::string& id) {
  if (id.empty()) return refuse(invalid("session_id 必填"));
  return {};
}

MethodResult handleCreate(const terminal::Context& ctx, const json::Raw& params, terminal::Manager& mgr,
                          const pluginapi::Response&, const Config& cfg) {
  terminal::CreateParams p;
  if (auto d = decodeObject(params, p); !d) return refuse(d.error());
  auto info = mgr.Create(ctx, p.ClientID, p.Shell, p.Cols.value_or(80), p.Rows.value_or(24));
  if (!info) return refuse(createError(info.error(), cfg));
  return encode(
      terminal::CreateResult{info->SessionID, info->ClientID, info->Shell, info->PID, info->Cols, info->Rows});
}

MethodResult handleWrite(const terminal::Context& ctx, const json::Raw& params, terminal::Manager& mgr,
                         const pluginapi::Response&, const Config&) {
  terminal::WriteParams p;
  if (auto d = decodeObject(params, p); !d) return refuse(d.error());
  if (auto r = requireSession(p.SessionID); !r) return refuse(r.error());
  auto data = base::base64Decode(p.Data);
  if (!data) return refuse(invalid("data 必须是标准 base64: " + data.error().text()));
  const terminal::WriteOutcome w = mgr.Write(ctx, p.ClientID, p.SessionID, *data);
  if (w.err) {
    pluginapi::Error e = mapTerminalError(w.err);
    if (w.written > 0)
      e.Message = fmt::format("{}（已写入 {}/{} 字节，请勿重复发送整段）", e.Message, w.written, data->size());
    return refuse(std::move(e));
  }
  return encode(terminal::WriteResult{w.written});
}

MethodResult handleResize(const terminal::Context& ctx, const json::Raw& params, terminal::Manager& mgr,
                          const pluginapi::Response&, const Config&) {
  terminal::ResizeParams p;
  if (auto d = decodeObject(params, p); !d) return refuse(d.error());
  if (auto r = requireSession(p.SessionID); !r) return refuse(r.error());
  if (auto s = mgr.Resize(ctx, p.ClientID, p.SessionID, p.Cols, p.Rows); !s) return refuse(mapTerminalError(s.error()));
  return encode(terminal::ResizeResult{p.Cols, p.Rows});
}

MethodResult handleRead(const terminal::Context& ctx, const json::Raw& params, terminal::Manager& mgr,
                        const pluginapi::Response&, const Config&) {
  terminal::ReadParams p;
  if (auto d = decodeObject(params, p); !d) return refuse(d.error());
  if (auto r = requireSession(p.SessionID); !r) return refuse(r.error());
  const int64_t max = p.MaxBytes.value_or(0);
  if (max < 0) return refuse(invalid("max_bytes 不得为负数"));
  auto r = mgr.Read(ctx, p.ClientID, p.SessionID, p.Cursor, max);
  if (!r) return refuse(mapTerminalError(r.error()));
  terminal::ReadResult out;
  out.Bytes = static_cast<int64_t>(r->data.size());
  out.Data.bytes = std::move(r->data);
  out.Cursor = r->cursor;
  out.Replay = r->replay;
  out.EOF_ = r->eof;
  return encode(out);
}

MethodResult handleAttach(const terminal::Context& ctx, const json::Raw& params, terminal::Manager& mgr,
                          const pluginapi::Response&, const Config&) {
  terminal::AttachParams p;
  if (auto d = decodeObject(params, p); !d) return refuse(d.error());
  if (auto r = requireSession(p.SessionID); !r) return refuse(r.error());
  auto a = mgr.Attach(ctx, p.ClientID, p.SessionID, p.Cursor);
  if (!a) return refuse(mapTerminalError(a.error()));
  const terminal::Info& i = a->Info;
  return encode(terminal::AttachResult{i.SessionID, i.ClientID, true, a->Cursor, a->ReplayBytes, i.EOF_, i.Shell, i.PID,
                                       i.Cols, i.Rows, i.CreatedAt, i.LastActive, a->IdleExpiresAt});
}

MethodResult handleClose(const terminal::Context& ctx, const json::Raw& params, terminal::Manager& mgr,
                         const pluginapi::Response&, const Config&) {
  terminal::CloseParams p;
  if (auto d = decodeObject(params, p); !d) return refuse(d.error());
  if (auto r = requireSession(p.SessionID); !r) return refuse(r.error());
  if (auto s = mgr.Close(ctx, p.ClientID, p.SessionID); !s) return refuse(mapTerminalError(s.error()));
  return encode(terminal::CloseResult{true});
}

MethodResult handleList(const terminal::Context&, const json::Raw& params, terminal::Manager& mgr,
                        const pluginapi::Response&, const Config& cfg) {
  terminal::ListParams p;
  if (auto d = decodeObject(params, p); !d) return refuse(d.error());
  std::string filter;
  if (!base::trimSpace(p.ClientID).empty()) {
    auto id = terminal::NormalizeClientID(p.ClientID);
    if (!id) return refuse(mapTerminalError(id.error()));
    filter = *id;
  }
  terminal::ListResult out;
  out.Sessions = mgr.List(filter);
  out.Count = static_cast<int64_t>(out.Sessions.size());
  out.MaxSessions = cfg.MaxSessions;
  return encode(out);
}

size_t decimalDigits(int64_t n) { return fmt::formatted_size("{}", n); }

// Moves entries into `out`, newest first, as long as the encoded result
// stays within `room` bytes, and sets Count to the number moved: 200
// entries of 64 KiB would not fit in one frame. Each entry is measured
// without its data, whose base64 length is known, so the large text is
// encoded once, when the result is.
void fillFittingEntries(terminal::HistoryResult& out, std::vector<terminal::HistoryEntry>& entries, size_t room) {
  out.Count = 0;
  size_t used = encode(out).size();
  for (terminal::HistoryEntry& e : entries) {
    terminal::HistoryEntryResult r{
        e.SessionID,     e.Seq,      base::formatRFC3339(e.At), {}, static_cast<int64_t>(e.Data.size()),
        e.OriginalBytes, e.Truncated};
    const int64_t count = out.Count + 1;
    const size_t grows = encode(r).size() + base::base64Len(e.Data.size()) + (out.Entries.empty() ? 0 : 1) +
                         decimalDigits(count) - decimalDigits(count - 1);
    if (used + grows > room) break;
    used += grows;
    r.Data.bytes = std::move(e.Data);
    out.Entries.push_back(std::move(r));
    out.Count = count;
  }
}

MethodResult handleHistory(const terminal::Context&, const json::Raw& params, terminal::Manager& mgr,
                           const pluginapi::Response& resp, const Config&) {
  terminal::HistoryParams p;
  if (auto d = decodeObject(params, p); !d) return refuse(d.error());
  auto client = normalizeClientIDParam(p.ClientID);
  if (!client) return refuse(mapTerminalError(client.error()));
  const int64_t limit = p.Limit.value_or(0);
  if (limit < 0) return refuse(invalid("limit 不得为负数"));
  terminal::History& store = mgr.History();
  auto entries = store.Query(*client, p.SessionID, limit);
  if (!entries) return refuse(mapTerminalError(entries.error()));
  terminal::HistoryResult out;
  out.Enabled = store.Enabled();
  out.ClientID = *client;
  out.SessionID = p.SessionID;
  out.Limit = terminal::historyQueryLimit(limit);
  out.MaxEntries = store.Options().MaxEntries;
  out.StorageError = store.Status().LastError;
  fillFittingEntries(out, *entries, resultRoom(resp));
  return encode(out);
}

MethodResult handleHistoryClear(const terminal::Context&, const json::Raw& params, terminal::Manager& mgr,
                                const pluginapi::Response&, const Config&) {
  terminal::HistoryClearParams p;
  if (auto d = decodeObject(params, p); !d) return refuse(d.error());
  auto client = normalizeClientIDParam(p.ClientID);
  if (!client) return refuse(mapTerminalError(client.error()));
  const terminal::HistoryCleared c = mgr.History().Clear(*client, p.SessionID);
  if (c.Err) return refuse(mapTerminalError(c.Err));
  return encode(terminal::HistoryClearResult{c.Sessions, c.Entries});
}

// The handler table, in routing order.
struct TerminalMethod {
  std::string_view verb;
  Handler handle;
};
constexpr TerminalMethod kTerminalMethods[] = {
    {"create", handleCreate}, {"write", handleWrite},     {"resize", handleResize},
    {"read", handleRead},     {"close", handleClose},     {"list", handleList},
    {"attach", handleAttach}, {"history", handleHistory}, {"history.clear", handleHistoryClear}};

}  // namespace

const std::vector<std::string_view>& terminalVerbs() {
  static const std::vector<std::string_view> verbs = [] {
    std::vector<std::string_view> v;
    for (const TerminalMethod& m : kTerminalMethods) v.push_back(m.verb);
    return v;
  }();
  return verbs;
}

MethodResult handleTerminalVerb(const terminal::Context& ctx, std::string_view verb, const json::Raw& params,
                                terminal::Manager& mgr, const pluginapi::Response& resp, const Config& cfg) {
  for (const TerminalMethod& m : kTerminalMethods)
    if (m.verb == verb) return m.handle(ctx, params, mgr, resp, cfg);
  return refuse(methodError(pluginapi::CodeInternal, "未接入的终端方法: " + std::string(verb)));
}

}  // namespace plugin
