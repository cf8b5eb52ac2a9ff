#include "devhost/webconsole/connection_caps.h"

namespace devhost {

std::shared_ptr<void> ConnectionCaps::wait(std::function<void()> evict) {
  while (waiting_.size() >= kMaxWaiting) {
    auto oldest = waiting_.extract(waiting_.begin());
    oldest.mapped()();
  }
  const uint64_t id = ++seq_;
  waiting_.emplace(id, std::move(evict));
  return std::shared_ptr<void>(static_cast<void*>(this), [this, id](void*) { waiting_.erase(id); });
}

std::shared_ptr<void> ConnectionCaps::tab() {
  if (tabs_ >= kMaxTabs) return nullptr;
  ++tabs_;
  return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) { --tabs_; });
}

}  // namespace devhost
