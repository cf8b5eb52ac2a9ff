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

struct HelloParams {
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
    return std::tuple{json::field("plugin_id", &HelloParams::PluginID),
                      json::field("id", &HelloParams::ID),
                      json::field("version", &HelloParams::Version),
                      json::field("protocol", &HelloParams::Protocol),
                      json::field("requires_tirn", &HelloParams::RequiresTirn),
                      json::field("pid", &HelloParams::PID),
                      json::field("capabilities", &HelloParams::Capabilities),
                      json::field("started_at", &HelloParams::StartedAt),
                      json::field("token", &HelloParams::Token, json::OmitEmpty)};
  }
};

struct HelloResult {
  bool OK = false;
  std::string Protocol;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("ok", &HelloResult::OK), json::field("protocol", &HelloResult::Protocol)};
  }
};

base::Status handshake(Conn& conn, const Config& cfg);
HelloParams newHelloParams(const Config& cfg);
base::Result<pluginapi::Response> decodeHelloResponse(std::string_view payload, std::string_view requestID);
base::Status checkHelloResult(const pluginapi::Response& resp);

}  // namespace plugin
