#include "devhost/webconsole/connection_caps.h"

#include <malloc.h>

#include <algorithm>
#include <tuple>

namespace devhost {

ConnectionCaps::Place::~Place() { caps_.release(id_); }

void ConnectionCaps::Place::reached(Stage stage) {
  const auto it = caps_.waiting_.find(id_);
  if (it == caps_.waiting_.end() || it->second.stage == stage) return;
  it->second.stage = stage;
  it->second.since = ++caps_.seq_;
}

std::shared_ptr<ConnectionCaps::Place> ConnectionCaps::wait(const std::string& peer, std::weak_ptr<Waiter> waiter) {
  if (share_ && std::ranges::count_if(waiting_, [&](const auto& w) { return w.second.peer == peer; }) >=
                    static_cast<std::ptrdiff_t>(kAddressShare))
    evictOne(&peer);
  while (waiting_.size() >= kMaxWaiting) evictOne(nullptr);
  const uint64_t id = ++seq_;
  waiting_.emplace(id, Waiting{peer, Stage::Idle, id, std::move(waiter)});
  return std::make_shared<Place>(*this, id);
}

void ConnectionCaps::evictOne(const std::string* peer) {
  auto rank = [](const Waiting& w) { return std::tuple(w.stage, w.since); };
  for (;;) {
    auto victim = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
      if ((!peer || it->second.peer == *peer) && (victim == waiting_.end() || rank(it->second) < rank(victim->second)))
        victim = it;
    if (victim == waiting_.end()) return;
    auto waiter = victim->second.waiter.lock();
    // Each idle one is asked at most once: it leaves Stage::Idle.
    if (waiter && victim->second.stage == Stage::Idle && waiter->speaking()) {
      victim->second.stage = Stage::Arriving;
      victim->second.since = ++seq_;
      continue;
    }
    // Out of the set first: the eviction may give the place back at once.
    waiting_.erase(victim);
    ++releasedSinceTrim_;
    if (waiter) waiter->evict();
    return;
  }
}

void ConnectionCaps::release(uint64_t id) {
  if (waiting_.erase(id) == 0) return;
  // A burst has passed: what its connections (TLS buffers above all)
  // took from the heap goes back to the system.
  if (++releasedSinceTrim_ >= kMaxWaiting && waiting_.empty()) {
    releasedSinceTrim_ = 0;
    ::malloc_trim(0);
  }
}

std::shared_ptr<void> ConnectionCaps::tab() {
  if (tabs_ >= kMaxTabs) return nullptr;
  ++tabs_;
  return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) { --tabs_; });
}

}  // namespace devhost
