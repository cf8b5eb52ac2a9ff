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
// Both sets are bounded: at most kMaxLinks unspent links and kMaxSecrets
// tab secrets, the oldest dropped first (a tab whose secret was dropped
// needs a new link). Keys are compared in constant time, with every kept
// key. A console's keys die with it.
//
// Thread-safe: the server's thread makes links for `web --link` while the
// console's thread exchanges them.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace devhost {

class ConsoleSecrets {
 public:
  static constexpr size_t kMaxLinks = 16;
  static constexpr size_t kMaxSecrets = 256;

  // A new one-time link key.
  base::Result<std::string> newLink();
  // Spends `link` for a new tab secret; nullopt when `link` is not an
  // unspent link of this console.
  base::Result<std::optional<std::string>> exchange(std::string_view link);
  // `secret` is a tab secret of this console.
  bool knows(std::string_view secret) const;

 private:
  mutable base::Mutex mu_;
  std::deque<std::string> links_ GUARDED_BY(mu_);    // oldest first
  std::deque<std::string> secrets_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace devhost
