// The server's requests for its one plugin, in a queue with at most one in
// flight: the plugin answers in order, and one request in flight keeps a
// large frame in one direction from blocking one in the other. Every
// request goes under an id of the server's own ("s-N"), so that two
// clients' ids never collide; a forwarded request keeps the client's id
// beside it for the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "host/plugin.h"
#include "pluginapi/envelope.h"

namespace devhost {

enum class JobKind {
  Forward,  // a client's request
  Drain,    // the server reads a session nobody shows
  Check,    // the server lists the sessions before it ends
};

struct Job {
  JobKind kind = JobKind::Forward;
  uint64_t conn = 0;     // Forward: the client
  std::string clientID;  // Forward: the id the client gave
  std::string session;   // the session the request names, if any
  pluginapi::Request req;
};

class PluginQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PluginQueue(host::Plugin& plugin) : plugin_(plugin) {}

  // Queues `job`; its request gets the server's next id.
  void push(Job job);
  // Queues a request of the server's own.
  void push(JobKind kind, std::string session, std::string_view method, std::string params);

  // Hands the next request to the plugin when none is in flight.
  base::Status dispatch();
  bool inFlight() const { return inflight_.has_value(); }
  // The request in flight has waited longer than `limit`.
  bool overdue(Clock::duration limit) const { return inflight_ && Clock::now() - since_ > limit; }

  // Reads the plugin's answer to the request in flight, with the job it
  // completes. The plugin sends nothing unasked: with nothing in flight,
  // readable means it closed the connection, which fails like an answer
  // to another request.
  base::Result<std::pair<Job, pluginapi::Response>> takeAnswer();

 private:
  host::Plugin& plugin_;
  std::deque<Job> queue_;
  std::optional<Job> inflight_;
  Clock::time_point since_;
  uint64_t seq_ = 0;
};

}  // namespace devhost
