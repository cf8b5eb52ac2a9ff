// The start of the conversation with the host: the plugin sends one
// "tirn.hello" request and the host's first frame must be its answer, all
// under a 2-second deadline on the connection. Any other answer, or none,
// ends the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugin/config.h"
#include "plugin/conn.h"
#include "pluginapi/envelope.h"

namespace plugin {

// The bound of the hello exchange, and of the connect before it.
inline constexpr std::chrono::seconds kHandshakeTimeout{2};

struct helloParams {
  std::string PluginID;
  std::string ID;
  std::string Version;
  std::string Protocol;
  std::string RequiresTirn;
  int64_t PID = 0;
  std::vector<std::string> Capabilities;
  std::string StartedAt;
  std::string Token;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("plugin_id", &helloParams::PluginID), json::field("id", &helloParams::ID),
                      json::field("version", &helloParams::Version), json::field("protocol", &helloParams::Protocol),
                      json::field("requires_tirn", &helloParams::RequiresTirn), json::field("pid", &helloParams::PID),
                      json::field("capabilities", &helloParams::Capabilities),
                      json::field("started_at", &helloParams::StartedAt),
                      json::field("token", &helloParams::Token, json::OmitEmpty)};
  }
};

struct helloResult {
  bool OK = false;
  std::string Protocol;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("ok", &helloResult::OK), json::field("protocol", &helloResult::Protocol)};
  }
};

base::Status handshake(Conn& conn, const config& cfg);
helloParams newHelloParams(const config& cfg);
// 32 lower-case hex digits from the system's random source.
base::Result<std::string> randomID();
base::Result<pluginapi::Response> decodeHelloResponse(std::string_view payload, std::string_view requestID);
base::Status checkHelloResult(const pluginapi::Response& resp);

}  // namespace plugin
