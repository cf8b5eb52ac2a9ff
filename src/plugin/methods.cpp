#include "plugin/methods.h"

#include <functional>
#include <map>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "plugin/serve.h"
#include "terminal/history.h"
#include "terminal/manager.h"

namespace plugin {

pluginapi::Error invalid(std::string message) { return methodError("E_INVALID", std::move(message)); }

pluginapi::Error mapTerminalError(const base::Error& err) {
  static const std::pair<const base::Error*, const char*> kOrder[] = {
      {&terminal::ErrInvalidArgument, "E_INVALID"}, {&terminal::ErrSessionNotFound, "E_NOTFOUND"},
      {&terminal::ErrNotOwner, "E_UNAUTHORIZED"},   {&terminal::ErrCursorExpired, "E_CONFLICT"},
      {&terminal::ErrSessionLimit, "E_RATELIMIT"},  {&terminal::ErrTimeout, "E_UPSTREAM"},
      {&terminal::ErrSessionClosed, "E_CONFLICT"},  {&terminal::ErrPTYUnsupported, "E_UNSUPPORTED"},
      {&terminal::ErrPTYIO, "E_UPSTREAM"}};
  for (const auto& [sentinel, code] : kOrder)
    if (err.is(*sentinel)) return methodError(code, err.text());
  return methodError("E_INTERNAL", err.text());
}

pluginapi::Error createError(const base::Error& err, const config& cfg) {
  pluginapi::Error e = mapTerminalError(err);
  if (err.is(terminal::ErrSessionLimit))
    e.Message = fmt::format("会话数已达上限 {}，请先关闭空闲会话", cfg.MaxSessions);
  return e;
}

base::Result<std::string> normalizeClientIDParam(std::string_view id) { return terminal::NormalizeClientID(id); }

int64_t resolvedHistoryLimit(int64_t limit) {
  if (limit == 0) return 50;
  return limit > 200 ? 200 : limit;
}

namespace {

using Handler = std::optional<pluginapi::Error> (*)(const terminal::Context&, const json::Raw&, terminal::Manager&,
                                                    pluginapi::Response&, const config&);

std::optional<pluginapi::Error> requireSession(const std::string& id) {
  if (id.empty()) return invalid("session_id 必填");
  return std::nullopt;
}

template <class T>
std::optional<pluginapi::Error> ok(pluginapi::Response& resp, const T& result) {
  resp.Result.text = encode(result);
  return std::nullopt;
}

std::optional<pluginapi::Error> handleCreate(const terminal::Context& ctx, const json::Raw& params,
                                             terminal::Manager& mgr, pluginapi::Response& resp, const config& cfg) {
  createParams p;
  if (auto e = decodeObject(params, p)) return e;
  auto info = mgr.Create(ctx, p.ClientID, p.Shell, p.Cols.value_or(80), p.Rows.value_or(24));
  if (!info) return createError(info.error(), cfg);
  return ok(resp, createResult{info->SessionID, info->ClientID, info->Shell, info->PID, info->Cols, info->Rows});
}

std::optional<pluginapi::Error> handleWrite(const terminal::Context& ctx, const json::Raw& params,
                                            terminal::Manager& mgr, pluginapi::Response& resp, const config&) {
  writeParams p;
  if (auto e = decodeObject(params, p)) return e;
  if (auto e = requireSession(p.SessionID)) return e;
  auto data = base::base64Decode(p.Data);
  if (!data) return invalid("data 必须是标准 base64: " + data.error().text());
  const terminal::writeResult w = mgr.Write(ctx, p.ClientID, p.SessionID, *data);
  if (w.err) {
    pluginapi::Error e = mapTerminalError(w.err);
    if (w.written > 0)
      e.Message = fmt::format("{}（已写入 {}/{} 字节，请勿重复发送整段）", e.Message, w.written, data->size());
    return e;
  }
  return ok(resp, writeResult{w.written});
}

std::optional<pluginapi::Error> handleResize(const terminal::Context& ctx, const json::Raw& params,
                                             terminal::Manager& mgr, pluginapi::Response& resp, const config&) {
  resizeParams p;
  if (auto e = decodeObject(params, p)) return e;
  if (auto e = requireSession(p.SessionID)) return e;
  if (auto s = mgr.Resize(ctx, p.ClientID, p.SessionID, p.Cols, p.Rows); !s) return mapTerminalError(s.error());
  return ok(resp, resizeResult{p.Cols, p.Rows});
}

std::optional<pluginapi::Error> handleRead(const terminal::Context& ctx, const json::Raw& params,
                                           terminal::Manager& mgr, pluginapi::Response& resp, const config&) {
  readParams p;
  if (auto e = decodeObject(params, p)) return e;
  if (auto e = requireSession(p.SessionID)) return e;
  const int64_t max = p.MaxBytes.value_or(0);
  if (max < 0) return invalid("max_bytes 不得为负数");
  auto r = mgr.Read(ctx, p.ClientID, p.SessionID, p.Cursor, max);
  if (!r) return mapTerminalError(r.error());
  readResult out;
  out.Bytes = static_cast<int64_t>(r->data.size());
  out.Data.bytes = std::move(r->data);
  out.Cursor = r->cursor;
  out.Replay = r->replay;
  out.EOF_ = r->eof;
  return ok(resp, out);
}

std::optional<pluginapi::Error> handleAttach(const terminal::Context& ctx, const json::Raw& params,
                                             terminal::Manager& mgr, pluginapi::Response& resp, const config&) {
  attachParams p;
  if (auto e = decodeObject(params, p)) return e;
  if (auto e = requireSession(p.SessionID)) return e;
  auto a = mgr.Attach(ctx, p.ClientID, p.SessionID, p.Cursor);
  if (!a) return mapTerminalError(a.error());
  const terminal::Info& i = a->Info;
  return ok(resp, attachResult{i.SessionID, i.ClientID, true, a->Cursor, a->ReplayBytes, i.EOF_, i.Shell, i.PID,
                               i.Cols, i.Rows, i.CreatedAt, i.LastActive, a->IdleExpiresAt});
}

std::optional<pluginapi::Error> handleClose(const terminal::Context& ctx, const json::Raw& params,
                                            terminal::Manager& mgr, pluginapi::Response& resp, const config&) {
  closeParams p;
  if (auto e = decodeObject(params, p)) return e;
  if (auto e = requireSession(p.SessionID)) return e;
  if (auto s = mgr.Close(ctx, p.ClientID, p.SessionID); !s) return mapTerminalError(s.error());
  return ok(resp, closeResult{true});
}

struct listResult {
  std::vector<terminal::Info> Sessions;
  int64_t Count = 0;
  int64_t MaxSessions = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("sessions", &listResult::Sessions), json::field("count", &listResult::Count),
                      json::field("max_sessions", &listResult::MaxSessions)};
  }
};

std::optional<pluginapi::Error> handleList(const terminal::Context&, const json::Raw& params, terminal::Manager& mgr,
                                           pluginapi::Response& resp, const config& cfg) {
  listParams p;
  if (auto e = decodeObject(params, p)) return e;
  std::string filter;
  if (!base::trimSpace(p.ClientID).empty()) {
    auto id = terminal::NormalizeClientID(p.ClientID);
    if (!id) return mapTerminalError(id.error());
    filter = *id;
  }
  listResult out;
  out.Sessions = mgr.List(filter);
  out.Count = static_cast<int64_t>(out.Sessions.size());
  out.MaxSessions = cfg.MaxSessions;
  return ok(resp, out);
}

size_t decimalDigits(int64_t n) { return fmt::formatted_size("{}", n); }

// Moves entries into `out`, newest first, as long as the encoded result
// stays within `room` bytes, and sets Count to the number moved: 200
// entries of 64 KiB would not fit in one frame. Each entry is measured
// without its data, whose base64 length is known, so the large text is
// encoded once, when the result is.
void fillFittingEntries(historyResult& out, std::vector<terminal::HistoryEntry>& entries, size_t room) {
  out.Count = 0;
  size_t used = encode(out).size();
  for (terminal::HistoryEntry& e : entries) {
    historyEntryResult r{e.SessionID,
                         e.Seq,
                         base::formatRFC3339(e.At),
                         {},
                         static_cast<int64_t>(e.Data.size()),
                         e.OriginalBytes,
                         e.Truncated};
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

std::optional<pluginapi::Error> handleHistory(const terminal::Context&, const json::Raw& params,
                                              terminal::Manager& mgr, pluginapi::Response& resp, const config&) {
  historyParams p;
  if (auto e = decodeObject(params, p)) return e;
  auto client = normalizeClientIDParam(p.ClientID);
  if (!client) return mapTerminalError(client.error());
  const int64_t limit = p.Limit.value_or(0);
  if (limit < 0) return invalid("limit 不得为负数");
  terminal::History& store = mgr.History();
  auto entries = store.Query(*client, p.SessionID, limit);
  if (!entries) return mapTerminalError(entries.error());
  historyResult out;
  out.Enabled = store.Enabled();
  out.ClientID = *client;
  out.SessionID = p.SessionID;
  out.Limit = resolvedHistoryLimit(limit);
  out.MaxEntries = store.Options().MaxEntries;
  out.StorageError = store.Status().LastError;
  fillFittingEntries(out, *entries, resultRoom(resp));
  return ok(resp, out);
}

std::optional<pluginapi::Error> handleHistoryClear(const terminal::Context&, const json::Raw& params,
                                                   terminal::Manager& mgr, pluginapi::Response& resp, const config&) {
  historyClearParams p;
  if (auto e = decodeObject(params, p)) return e;
  auto client = normalizeClientIDParam(p.ClientID);
  if (!client) return mapTerminalError(client.error());
  const terminal::HistoryCleared c = mgr.History().Clear(*client, p.SessionID);
  if (c.Err) return mapTerminalError(c.Err);
  return ok(resp, historyClearResult{c.Sessions, c.Entries});
}

const std::map<std::string_view, Handler> kHandlers = {
    {"create", handleCreate},   {"write", handleWrite},   {"resize", handleResize},
    {"read", handleRead},       {"close", handleClose},   {"list", handleList},
    {"attach", handleAttach},   {"history", handleHistory}, {"history.clear", handleHistoryClear}};

}  // namespace

std::optional<pluginapi::Error> handleTerminalVerb(const terminal::Context& ctx, std::string_view verb,
                                                   const json::Raw& params, terminal::Manager& mgr,
                                                   pluginapi::Response& resp, const config& cfg) {
  const auto it = kHandlers.find(verb);
  if (it == kHandlers.end()) return methodError("E_INTERNAL", "未接入的终端方法: " + std::string(verb));
  return it->second(ctx, params, mgr, resp, cfg);
}

}  // namespace plugin
