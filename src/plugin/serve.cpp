#include "plugin/serve.h"

#include "plugin/methods.h"
#include "plugin/ping.h"
#include "plugin/reply.h"
#include "pluginapi/frame.h"
#include "terminal/manager.h"

namespace plugin {

std::optional<std::string_view> terminalVerb(std::string_view method, std::string_view pluginID) {
  std::string prefix(pluginID);
  prefix += '.';
  if (method.substr(0, prefix.size()) == prefix) method.remove_prefix(prefix.size());
  for (std::string_view verb : terminalVerbs())
    if (method == verb) return verb;
  return std::nullopt;
}

base::Result<std::optional<pluginapi::Request>> decodeRequest(std::string_view payload, const base::Logger& log) {
  auto env = pluginapi::DecodeFrame(payload);
  if (!env) return base::fail(env.error());
  if (pluginapi::Request* req = pluginapi::asRequest(*env)) return std::optional<pluginapi::Request>(std::move(*req));
  log.debug("忽略非 request 帧");
  return std::optional<pluginapi::Request>();
}

std::pair<pluginapi::Response, bool> dispatch(const pluginapi::Request& req, terminal::Manager& mgr,
                                              const base::Logger& log, const Config& cfg) {
  pluginapi::Response resp;
  resp.ID = req.ID;
  resp.ReqID = req.ReqID;
  if (req.Method == "tirn.ping") {
    resp.Result.text = encode(pingResult(cfg.StartedAt));
    return {std::move(resp), false};
  }
  if (req.Method == "tirn.reload") {
    resp.Result.text = R"({"ok":true,"config_digest":""})";
    return {std::move(resp), false};
  }
  if (req.Method == "tirn.shutdown") {
    resp.Result.text = R"({"ok":true})";
    log.info("收到 tirn.shutdown，关闭全部终端会话");
    return {std::move(resp), true};
  }
  if (auto verb = terminalVerb(req.Method, cfg.PluginID)) {
    // Every terminal method gets the same fixed deadline; "timeout_ms" is
    // not consulted.
    const terminal::Context ctx = terminal::Context::withTimeout(std::chrono::seconds(5));
    auto result = handleTerminalVerb(ctx, *verb, req.Params, mgr, resp, cfg);
    if (result) resp.Result.text = std::move(*result);
    else resp.Error = std::move(result.error());
    return {std::move(resp), false};
  }
  resp.Error = methodError(pluginapi::CodeNotFound, "未知方法: " + req.Method);
  return {std::move(resp), false};
}

namespace {

// Encodes `resp` once and writes it as one frame. One that does not fit is
// replaced by an E_INTERNAL error for the same id with the frame error's
// text, so the host learns what became of its request and the loop goes
// on; when even that does not fit (an id near the limit), WriteFrame
// refuses it with ErrFrameTooLarge.
base::Status writeResponse(pluginapi::Writer& w, pluginapi::Response& resp) {
  std::string payload = json::encode(resp);
  if (payload.size() > static_cast<size_t>(pluginapi::MaxFrameBytes)) {
    resp.Result.text.clear();
    resp.Error = methodError(pluginapi::CodeInternal, pluginapi::ErrFrameTooLarge.text());
    payload = json::encode(resp);
  }
  return pluginapi::WriteFrame(w, payload);
}

}  // namespace

base::Status serve(Conn& conn, terminal::Manager& mgr, const base::Logger& log, const Config& cfg) {
  for (;;) {
    auto payload = pluginapi::ReadFrame(conn.reader(), pluginapi::MaxFrameBytes);
    if (!payload) {
      if (payload.error().is(base::ErrEOF)) return {};
      return base::fail(base::prefix("读帧失败", payload.error()));
    }
    auto req = decodeRequest(*payload, log);
    if (!req) return base::fail(base::prefix("解码帧失败", req.error()));
    const std::optional<pluginapi::Request>& request = *req;
    if (!request) continue;
    auto [resp, stop] = dispatch(*request, mgr, log, cfg);
    if (auto s = writeResponse(conn.writer(), resp); !s) {
      if (stop) break;
      return base::fail(base::prefix("写响应失败", s.error()));
    }
    if (stop) break;
  }
  mgr.CloseAll();
  return {};
}

}  // namespace plugin
