// The requests waiting for the plugin, one queue per owner (a client, or
// the server itself as kServerOwner), taken in turn: round-robin over the
// owners that have a request waiting, fewer than a few in flight, and
// room for the answers (the caller says which are ready). One client that
// queues thousands of requests therefore delays another by at most its few
// in flight, never by its whole queue; and when it leaves, its queue goes
// with it (drop), so nothing of it is forwarded afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>

#include "devhost/server/job.h"

namespace devhost {

class FairQueue {
 public:
  // `perOwner`: the most of one owner's requests in flight at once.
  explicit FairQueue(size_t perOwner) : perOwner_(perOwner) {}

  // Queues `job` behind its owner's (job.conn) earlier ones.
  void push(Job job);
  // The next job in turn among the owners `ready` accepts, counted in
  // flight for its owner until done(); nullopt when every owner with work
  // waiting has its most in flight or is not ready.
  std::optional<Job> take(const std::function<bool(uint64_t)>& ready);
  // One of `owner`'s jobs in flight was answered.
  void done(uint64_t owner);
  // Forgets everything of `owner`: its waiting jobs (returns how many) and
  // its count in flight.
  size_t drop(uint64_t owner);

  // How many of `owner`'s jobs wait (not counting those in flight), and
  // the bytes of their params.
  size_t queued(uint64_t owner) const;
  size_t queuedBytes(uint64_t owner) const;
  bool empty() const { return turn_.empty(); }

 private:
  struct Lane {
    std::deque<Job> jobs;
    size_t bytes = 0;  // of the jobs' params
    size_t inFlight = 0;
  };
  void eraseIfIdle(std::unordered_map<uint64_t, Lane>::iterator it);

  size_t perOwner_;
  std::unordered_map<uint64_t, Lane> lanes_;
  std::deque<uint64_t> turn_;  // the owners with jobs waiting, next first
};

}  // namespace devhost
