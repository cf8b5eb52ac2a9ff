// The server's requests for its one plugin: waiting in a fair queue
// (fair_queue.h), then pipelined, up to kMaxInFlight at once, so that many
// clients cost little more than one. Every request goes under an id of the
// server's own ("s-N"), so that two clients' ids never collide; a
// forwarded request keeps the client's id beside it for the answer. The
// plugin answers strictly in order, so each answer must carry the id of
// the oldest request in flight.
//
// Neither direction ever blocks, which is what keeps a large frame in one
// direction from deadlocking against one in the other: the plugin reads a
// request, writes its answer whole, and only then reads the next, so a
// server blocked writing a request while the plugin is blocked writing an
// answer the server does not read would wait for ever. Here requests go
// into an output buffer that is written as the socket takes it (POLLOUT),
// and answers are read whenever the socket has some (POLLIN), into a frame
// buffer, whatever the state of the writes. Both are bounded by the
// requests in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devhost/server/fair_queue.h"
#include "devhost/server/frame_buffer.h"
#include "devhost/server/job.h"
#include "pluginapi/envelope.h"

namespace devhost {

class PluginQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Requests at the plugin at once, and of those, one owner's. The
  // pipeline is deep enough for a request of each of a few hundred
  // clients, so that none waits for a turn while the plugin is idle (the
  // depths tried: bench/results/fanout.md); what it
  // holds is only what clients asked for, at most kPerOwner each, so a
  // client that floods the server delays the others by those few.
  static constexpr size_t kMaxInFlight = 256;
  static constexpr size_t kPerOwner = 4;

  // `fd`: the connection to the plugin, which stays the caller's.
  explicit PluginQueue(int fd) : fd_(fd) {}

  // Queues `job` in its owner's turn.
  void push(Job job);
  // Queues a request of the server's own.
  void push(JobKind kind, std::string session, std::string_view method, std::string params);
  // How many of `owner`'s requests wait (not yet sent).
  size_t queued(uint64_t owner) const { return waiting_.queued(owner); }
  size_t queuedBytes(uint64_t owner) const { return waiting_.queuedBytes(owner); }
  // Forgets what `owner` has waiting; returns how many.
  size_t drop(uint64_t owner);

  // Hands requests of the owners `ready` accepts to the plugin, in turn,
  // while fewer than kMaxInFlight are there, and writes what the socket
  // takes now.
  base::Status dispatch(const std::function<bool(uint64_t)>& ready);
  bool wantsWrite() const { return sent_ < out_.size(); }
  // Writes more of the requests once the socket is writable again.
  base::Status flush();
  // Reads what the plugin sent; returns the jobs its answers complete, in
  // order. The plugin sends nothing unasked: an answer with nothing in
  // flight, or under another id than the oldest's, fails, as does the end
  // of the connection.
  base::Result<std::vector<std::pair<Job, pluginapi::Response>>> receive();

  size_t inFlight() const { return inflight_.size(); }
  // The oldest request in flight has waited longer than `limit` for its
  // answer (counted from when the one before it was answered).
  bool overdue(Clock::duration limit) const { return !inflight_.empty() && Clock::now() - since_ > limit; }
  // Writes what is buffered and reads the answers in flight (thrown away)
  // until nothing is in flight or `until`, so that a request of another
  // party (the plugin's shutdown) finds the connection between frames.
  void settle(Clock::time_point until);

 private:
  int fd_;
  FairQueue waiting_{kPerOwner};
  std::deque<Job> inflight_;
  Clock::time_point since_;
  std::string out_;  // frames for the plugin; out_[0, sent_) is written
  size_t sent_ = 0;
  FrameBuffer in_;
  uint64_t seq_ = 0;
};

}  // namespace devhost
