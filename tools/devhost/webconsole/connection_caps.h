// How many connections a web console holds, before and after a key.
//
// Anyone who can reach the port can open connections, and each costs the
// server a descriptor; with the usual 1024 of them, a thousand idle
// connections would leave none for the owner's tab or for the server's
// own clients. So:
// - At most kMaxWaiting connections that have shown no key (one that
//   fetches the page, or has not sent its request yet) are held; a new
//   one closes the oldest of them. A person's browser sends its request
//   at once and is served before a flood can push it out; an idle one is
//   pushed out by the next. Each also has kWaitingDeadline from its
//   accept to show a key (complete a tab's handshake) or be closed.
// - At most kMaxTabs tabs (sockets with a key) per console; the next
//   handshake is refused with 503 until one closes.
// A place is a shared token: the connection holds it, and it is given
// back when the last holder lets it go. All on the console's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace devhost {

class ConnectionCaps {
 public:
  static constexpr size_t kMaxWaiting = 32;
  static constexpr auto kWaitingDeadline = std::chrono::seconds(10);
  static constexpr size_t kMaxTabs = 64;

  ConnectionCaps() = default;
  ConnectionCaps(const ConnectionCaps&) = delete;
  ConnectionCaps& operator=(const ConnectionCaps&) = delete;

  // A place among the connections without a key; when they are full,
  // `evict` of the oldest is called first (it closes that connection).
  std::shared_ptr<void> wait(std::function<void()> evict);
  // A tab's place; nullptr when kMaxTabs tabs are open.
  std::shared_ptr<void> tab();

  size_t waiting() const { return waiting_.size(); }
  size_t tabs() const { return tabs_; }

 private:
  std::map<uint64_t, std::function<void()>> waiting_;  // by arrival
  uint64_t seq_ = 0;
  size_t tabs_ = 0;
};

}  // namespace devhost
