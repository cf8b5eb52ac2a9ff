#include "devhost/server/fair_queue.h"

#include <algorithm>

namespace devhost {

void FairQueue::push(Job job) {
  const uint64_t owner = job.conn;
  Lane& lane = lanes_[owner];
  if (lane.jobs.empty()) turn_.push_back(owner);
  lane.bytes += job.req.Params.text.size();
  lane.jobs.push_back(std::move(job));
}

std::optional<Job> FairQueue::take(const std::function<bool(uint64_t)>& ready) {
  for (size_t tries = turn_.size(); tries > 0; --tries) {
    const uint64_t owner = turn_.front();
    turn_.pop_front();
    Lane& lane = lanes_.at(owner);
    if (lane.inFlight >= perOwner_ || !ready(owner)) {
      turn_.push_back(owner);
      continue;
    }
    Job job = std::move(lane.jobs.front());
    lane.jobs.pop_front();
    lane.bytes -= job.req.Params.text.size();
    ++lane.inFlight;
    if (!lane.jobs.empty()) turn_.push_back(owner);
    return job;
  }
  return std::nullopt;
}

void FairQueue::done(uint64_t owner) {
  auto it = lanes_.find(owner);
  if (it == lanes_.end()) return;  // dropped meanwhile
  if (it->second.inFlight > 0) --it->second.inFlight;
  eraseIfIdle(it);
}

size_t FairQueue::drop(uint64_t owner) {
  auto it = lanes_.find(owner);
  if (it == lanes_.end()) return 0;
  const size_t n = it->second.jobs.size();
  lanes_.erase(it);
  std::erase(turn_, owner);
  return n;
}

size_t FairQueue::queued(uint64_t owner) const {
  auto it = lanes_.find(owner);
  return it == lanes_.end() ? 0 : it->second.jobs.size();
}

size_t FairQueue::queuedBytes(uint64_t owner) const {
  auto it = lanes_.find(owner);
  return it == lanes_.end() ? 0 : it->second.bytes;
}

void FairQueue::eraseIfIdle(std::unordered_map<uint64_t, Lane>::iterator it) {
  if (it->second.jobs.empty() && it->second.inFlight == 0) lanes_.erase(it);
}

}  // namespace devhost
