#include "plugin/handshake.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/random.h"
#include "base/timefmt.h"

namespace plugin {

HelloParams newHelloParams(const Config& cfg) {
  HelloParams p;
  p.PluginID = cfg.PluginID;
  p.ID = cfg.PluginID;
  p.Version = cfg.Version;
  p.Protocol = std::string(pluginapi::kProtocol);
  p.RequiresTirn = cfg.RequiresTirn;
  p.PID = ::getpid();
  p.Capabilities = cfg.Capabilities;
  p.StartedAt = base::formatRFC3339(base::now());
  p.Token = cfg.Token;
  return p;
}

base::Result<pluginapi::Response> decodeHelloResponse(std::string_view payload, std::string_view requestID) {
  auto env = pluginapi::DecodeFrame(payload);
  if (!env) return base::fail(base::prefix("解码 tirn.hello 响应", env.error()));
  const pluginapi::Response* resp = pluginapi::asResponse(*env);
  if (resp == nullptr)
    return base::fail(
        base::Error::make(fmt::format("tirn.hello 响应帧类型是 {}，不是 response", pluginapi::envelopeTypeName(*env))));
  if (resp->ID != requestID)
    return base::fail(base::Error::make(
        fmt::format("tirn.hello 响应 id={} 与请求 {} 不一致", base::quote(resp->ID), base::quote(requestID))));
  if (resp->Error) return base::fail(base::prefix("内核拒绝握手", resp->Error->toError()));
  return *resp;
}

base::Status checkHelloResult(const pluginapi::Response& resp) {
  HelloResult r;
  if (auto s = json::decode(resp.Result.text, r); !s)
    return base::fail(base::prefix("解析 tirn.hello 结果", s.error()));
  if (!r.OK) return base::fail(base::Error::make("内核握手结果 ok=false"));
  if (r.Protocol.empty() || r.Protocol == pluginapi::kProtocol) return {};
  return base::fail(base::Error::make(
      fmt::format("内核握手协议 {} 与 {} 不匹配", base::quote(r.Protocol), base::quote(pluginapi::kProtocol))));
}

base::Status handshake(Conn& conn, const Config& cfg) {
  auto id = base::randomHex(16);  // 32 hex digits, the first 8 also name req_id
  if (!id) return base::fail(base::prefix("生成握手请求 id", id.error()));
  pluginapi::Request req;
  req.ID = *id;
  req.ReqID = "r-" + id->substr(0, 8);
  req.Method = "tirn.hello";
  req.Params.text = json::encode(newHelloParams(cfg));
  conn.setDeadline(std::chrono::steady_clock::now() + cfg.HandshakeTimeout);
  if (auto s = pluginapi::WriteJSON(conn.writer(), req); !s)
    return base::fail(base::prefix("发送 tirn.hello", s.error()));
  auto payload = pluginapi::ReadFrame(conn.reader(), pluginapi::MaxFrameBytes);
  if (!payload) return base::fail(base::prefix("读取 tirn.hello 响应", payload.error()));
  auto resp = decodeHelloResponse(*payload, req.ID);
  if (!resp) return base::fail(resp.error());
  if (auto s = checkHelloResult(*resp); !s) return s;
  conn.setDeadline(std::nullopt);
  return {};
}

}  // namespace plugin
