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
  if (method.starts_with(prefix)) method.remove_prefix(prefix.size());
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
  resp.Error = methodError(pluginapi::CodeNotFound, std::string(pluginapi::UnknownMethodPrefix) + req.Method);
  return {std::move(resp), false};
}

namespace {

// The most of a method name that the log line of an unsent answer quotes.
constexpr size_t kLoggedMethodBytes = 256;

// Results from this size on travel between their envelope's head and tail;
// a smaller one costs less to copy into the envelope than the split does.
constexpr size_t kGatherFrom = 16 << 10;

// Writes `resp` as one frame: a large result between its envelope's head and
// tail (a read's result is up to 1.4 MiB of base64, not copied again),
// anything else encoded whole. One that does not fit is
// replaced by an E_INTERNAL error for the same id with the frame error's
// text, so the host learns what became of its request. When even that does
// not fit (an id or req_id near the limit), nothing is sent for the request:
// one error line says so and the loop goes on, since a host's own deadline
// answers a request that gets no response, while ending the loop would take
// every client's sessions with it. Only a failed write is an error.
base::Status writeResponse(pluginapi::Writer& w, pluginapi::Response& resp, std::string_view method,
                           const base::Logger& log) {
  const auto fits = [](const std::string& p) { return p.size() <= static_cast<size_t>(pluginapi::MaxFrameBytes); };
  if (!resp.Error && resp.Result.text.size() >= kGatherFrom) {
    const EnvelopeParts env = envelopeAround(resp);
    const std::string_view parts[] = {env.head, resp.Result.text, env.tail};
    if (env.size() + resp.Result.text.size() <= static_cast<size_t>(pluginapi::MaxFrameBytes))
      return pluginapi::WriteFrameParts(w, parts);
  }
  std::string payload = json::encode(resp);
  if (!fits(payload)) {
    resp.Result.text.clear();
    resp.Error = methodError(pluginapi::CodeInternal, pluginapi::ErrFrameTooLarge.text());
    payload = json::encode(resp);
  }
  if (!fits(payload)) {
    log.error("响应超过帧上限，未发送", {{"method", std::string(method.substr(0, kLoggedMethodBytes))},
                                         {"id_bytes", std::to_string(resp.ID.size())},
                                         {"req_id_bytes", std::to_string(resp.ReqID.size())},
                                         {"err", pluginapi::ErrFrameTooLarge.text()}});
    return {};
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
    if (auto s = writeResponse(conn.writer(), resp, request->Method, log); !s) {
      if (stop) break;
      return base::fail(base::prefix("写响应失败", s.error()));
    }
    if (stop) break;
  }
  mgr.CloseAll();
  return {};
}

}  // namespace plugin
