// A blocking client of a tirn-devhost server for the harness's fan-out and
// drain figures: one call at a time, answers matched by id (the server's
// events are skipped), and the records those figures read from answers.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/fs.h"
#include "base/json.h"
#include "pluginapi/envelope.h"
#include "pluginapi/frame.h"

namespace e2e {

// What the figures read of a read's answer, and of a create's.
struct Output {
  json::Base64 Data;
  uint64_t Cursor = 0;
  bool EOF_ = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("data", &Output::Data), json::field("cursor", &Output::Cursor),
                      json::field("eof", &Output::EOF_)};
  }
};
struct Created {
  std::string SessionID;
  static constexpr auto jsonFields() { return std::tuple{json::field("session_id", &Created::SessionID)}; }
};

class ServerConn {
 public:
  // Every call of every connection, for the cost per request.
  static inline std::atomic<int64_t> calls = 0;

  explicit ServerConn(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), a.sun_path);
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) return;
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_.reset();
  }
  bool ok() const { return static_cast<bool>(fd_); }
  // The result's text, or nothing on any failure.
  std::optional<std::string> call(const std::string& method, const std::string& params) {
    ++calls;
    pluginapi::Request r;
    r.ID = std::to_string(++seq_);
    r.Method = method;
    r.Params = json::Raw{params};
    pluginapi::FdWriter w(fd_.get());
    if (!pluginapi::WriteJSON(w, r)) return std::nullopt;
    pluginapi::FdReader rd(fd_.get());
    rd.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    for (;;) {
      auto payload = pluginapi::ReadFrame(rd, pluginapi::MaxFrameBytes);
      if (!payload) return std::nullopt;
      auto env = pluginapi::DecodeFrame(*payload);
      if (!env) return std::nullopt;
      const auto* resp = pluginapi::asResponse(*env);
      if (resp == nullptr || resp->ID != r.ID) continue;  // events
      if (resp->Error) return std::nullopt;
      return resp->Result.text;
    }
  }

 private:
  base::UniqueFd fd_;
  uint64_t seq_ = 0;
};

}  // namespace e2e
