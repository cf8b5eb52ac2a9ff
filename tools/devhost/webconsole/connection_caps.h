// How many connections a web console holds, before and after a key.
//
// Anyone who can reach the port can open connections, and each costs the
// server a descriptor and, over TLS, tens of kilobytes; with the usual
// 1024 descriptors, a thousand idle connections would leave none for the
// owner's tab or for the server's own clients. So:
// - At most kMaxWaiting connections that have not completed a tab's
//   handshake with a key are held: one that fetches the page, one that has
//   not sent its request yet, one in its TLS handshake, and one that was
//   refused and is closing. A new one, when they are full, closes one of
//   them: the one that has come least far (closing, then idle, then bytes
//   arriving, then TLS done and a request being read), the one that
//   reached its stage first among equals. An idle one is asked first
//   whether bytes have come meanwhile (the loop may not have read them
//   yet); if so it counts as arriving. So a person's browser, whose bytes
//   follow its connect at once, outlives connections that only sit there
//   however fast they are opened again.
// - On a console that other machines can reach, one peer address holds at
//   most kAddressShare of those places: a new connection beyond its share
//   closes one of that address's own, and nobody else's.
// - Deadlines: kHandshakeDeadline from the accept to the first bytes and
//   the end of the TLS handshake, kWaitingDeadline from the accept to a
//   tab's handshake with a key; a refused handshake has kClosingGrace to
//   take its close.
// - At most kMaxTabs tabs (sockets with a key) per console; the next
//   handshake is refused with 503 until one closes.
// When the last waiting connection goes after a burst, freed memory is
// given back to the system (malloc_trim), so that a flood leaves no
// hundreds of megabytes behind. A place is a shared token: the connection
// holds it, and it is given back when the last holder lets it go. All on
// the console's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace devhost {

class ConnectionCaps {
 public:
  static constexpr size_t kMaxWaiting = 32;
  static constexpr size_t kAddressShare = 8;
  static constexpr auto kHandshakeDeadline = std::chrono::seconds(3);
  static constexpr auto kWaitingDeadline = std::chrono::seconds(10);
  static constexpr auto kClosingGrace = std::chrono::seconds(1);
  static constexpr size_t kMaxTabs = 64;

  // How far a waiting connection has come, in the order they are closed.
  enum class Stage { Closing, Idle, Arriving, Talking };

  // A waiting connection, as the caps see it.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // Bytes have come from the peer that the connection has not read yet.
    virtual bool speaking() = 0;
    // Closes the connection for another's sake.
    virtual void evict() = 0;
  };

  class Place {
   public:
    Place(ConnectionCaps& caps, uint64_t id) : caps_(caps), id_(id) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();
    // The connection has reached `stage`; it now ranks among those there.
    void reached(Stage stage);

   private:
    ConnectionCaps& caps_;
    uint64_t id_;
  };

  // `shareByAddress`: the console can be reached from other machines.
  explicit ConnectionCaps(bool shareByAddress = false) : share_(shareByAddress) {}
  ConnectionCaps(const ConnectionCaps&) = delete;
  ConnectionCaps& operator=(const ConnectionCaps&) = delete;

  // A place among the connections without a key for `waiter`, from
  // `peer`, at Stage::Idle.
  std::shared_ptr<Place> wait(const std::string& peer, std::weak_ptr<Waiter> waiter);
  // A tab's place; nullptr when kMaxTabs tabs are open.
  std::shared_ptr<void> tab();

  size_t waiting() const { return waiting_.size(); }
  size_t tabs() const { return tabs_; }

 private:
  struct Waiting {
    std::string peer;
    Stage stage = Stage::Idle;
    uint64_t since = 0;  // when it reached its stage, in arrivals
    std::weak_ptr<Waiter> waiter;
  };
  // Closes the waiting connection that has come least far; of `peer`'s
  // only, when given.
  void evictOne(const std::string* peer);
  void release(uint64_t id);

  bool share_;
  std::map<uint64_t, Waiting> waiting_;  // by id
  uint64_t seq_ = 0;
  size_t releasedSinceTrim_ = 0;
  size_t tabs_ = 0;
};

}  // namespace devhost
