// The size each session should have: that of the client that shows it,
// told its terminal's size, and was active (attached or typed) most
// recently, as tmux's "window-size latest". A client that shows no session
// (it detached) or has gone counts for none; a client that merely stopped
// reading keeps its size while it stays the latest, as it still shows the
// session.
//
// Sizes only keeps the rule: the server (session_sizes.cpp) tells it what
// each client shows, its size and its activity, and resizes the session
// in the plugin and in the model when `of` changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace devhost {

class Sizes {
 public:
  using Clock = std::chrono::steady_clock;
  struct Size {
    int64_t cols = 0, rows = 0;
    bool operator==(const Size&) const = default;
  };

  // The largest size a client may give a session, each way.
  static constexpr int64_t kMax = 1000;

  // `client` shows `session` from now on (empty: none).
  void show(uint64_t client, const std::string& session);
  // `client`'s terminal has `size`, each side within 1..kMax (false, and
  // nothing noted, otherwise).
  bool told(uint64_t client, Size size);
  // `client` attached or typed at `when`.
  void active(uint64_t client, Clock::time_point when);
  // `client` has gone.
  void forget(uint64_t client) { clients_.erase(client); }

  // The size `session` should have: its latest client's, of those that
  // told a size; none when no such client shows it.
  std::optional<Size> of(const std::string& session) const;
  // `client`'s size, once it told one.
  std::optional<Size> sizeOf(uint64_t client) const;

 private:
  struct Client {
    std::string session;
    std::optional<Size> size;
    Clock::time_point active;
  };
  std::map<uint64_t, Client> clients_;
};

}  // namespace devhost
