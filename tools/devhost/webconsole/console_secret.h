// How a browser tab gets into the web console, and what it keeps.
//
// Two kinds of key, each 128 random bits as 32 hex digits:
// - A link: the one-time key in a console URL, after "#" (the fragment,
//   which the browser never sends in a request, so the page's files are
//   fetched without it). `tirn-devhost web` prints the first link; a tab
//   asks its bridge for another (the page's "new tab"), and
//   `tirn-devhost web --link` asks the server from a terminal. The page
//   takes it out of its address at once and exchanges it in its first
//   socket's handshake for a tab secret, which spends the link: the URL
//   that stays in the browser's history and session files opens nothing.
// - A tab secret: given to one page in its socket's first message and kept
//   by it in sessionStorage, which belongs to that browser tab, outlives a
//   reload and goes when the tab is closed. The page presents it in every
//   later handshake of the tab (a reload, a reconnect after a drop).
// Keys travel only in the WebSocket handshake, as Sec-WebSocket-Protocol
// values beside "tirn.console" (web_access.h): never in a cookie, which
// the browser would send to every other server on the same host name,
// whatever its port.
//
// Both expire and both sets are bounded. A link that nobody has used for
// kLinkLife (5 minutes) opens nothing; a tab secret stays good while a
// socket of its tab is open and for kSecretLife (an hour) after the last
// one closed, so a reload or a dropped network is nothing, but a secret
// copied from a tab closed long ago opens nothing. At most kMaxLinks
// unspent links and kMaxSecrets tab secrets are kept, the oldest dropped
// first (of the secrets, one whose tab is open last): a tab whose secret
// has gone needs a new link. Keys are compared in constant time, with
// every kept key. A console's keys die with it.
//
// Thread-safe: the server's thread makes links for `web --link` while the
// console's thread exchanges them.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace devhost {

class ConsoleSecrets {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxLinks = 16;
  static constexpr size_t kMaxSecrets = 256;
  static constexpr auto kLinkLife = std::chrono::minutes(5);
  static constexpr auto kSecretLife = std::chrono::hours(1);

  explicit ConsoleSecrets(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // A new one-time link key.
  base::Result<std::string> newLink();
  // Spends `link` for a new tab secret; nullopt when `link` is not an
  // unspent, unexpired link of this console.
  base::Result<std::optional<std::string>> exchange(std::string_view link);
  // A tab's socket with `secret` opens: the secret does not expire while
  // the returned hold lives. nullptr when `secret` is no live tab secret
  // of this console.
  std::shared_ptr<void> use(std::string_view secret);

 private:
  struct Link {
    std::string key;
    Clock::time_point made;
  };
  struct Secret {
    std::string key;
    size_t open = 0;               // the tab's sockets that use it
    Clock::time_point lastClosed;  // or its making
  };
  void expireLocked(Clock::time_point now) REQUIRES(mu_);
  void release(const std::string& secret);

  std::function<Clock::time_point()> now_;
  base::Mutex mu_;
  std::deque<Link> links_ GUARDED_BY(mu_);      // oldest first
  std::deque<Secret> secrets_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace devhost
