// Who may use the web console. Anyone who can reach its port could type
// into the shells, so every tab proves that it was given a URL, and no
// request is answered for a name that is not this console's:
//
// - The Host header: exactly one (a request with none or with two gets
//   400, as RFC 9112 asks), naming this console with its port. On a
//   loopback address, a loopback name ("localhost", "127.0.0.1",
//   "[::1]"); on another address or every address, also the addresses of
//   this machine's interfaces and its host name. So a web site whose name
//   was made to point here (DNS rebinding) gets nothing.
// - The WebSocket handshake at "/ws": the Origin is exactly the page's
//   own, scheme "://" and the Host the request was sent to; the page
//   offers the protocol "tirn.console", which the answer selects (the
//   server must name one the client offered), and beside it one key
//   (console_secret.h): "tirn.link.<key>" to spend a link for a tab
//   secret, or "tirn.secret.<key>" with the tab's secret. The key is
//   checked after these rules, by the console's secrets.
// - The page and its files need no key and carry none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace devhost {

// The protocol the page offers and the answer selects.
inline constexpr std::string_view kConsoleProtocol = "tirn.console";
// The Server header of a handshake's answer, in place of the library's
// name and version.
inline constexpr std::string_view kServerName = "tirn-devhost";

// 32 lower-case hex digits from the system's random source.
base::Result<std::string> newConsoleToken();

// Equal texts, in time that depends only on the lengths.
bool tokensEqual(std::string_view a, std::string_view b);

enum class Access {
  Allowed,
  WrongHost,    // the Host header names another server
  WrongOrigin,  // a WebSocket handshake from another origin
  NotThePage,   // a WebSocket handshake that does not offer "tirn.console"
};

// Why a request was refused, for the answer's text.
std::string_view accessText(Access a);

// The key a handshake offers in its Sec-WebSocket-Protocol values.
struct TabKey {
  enum class Kind { None, Link, Secret };
  Kind kind = Kind::None;
  std::string_view key;
};
TabKey tabKeyOf(std::string_view protocols);
// The Sec-WebSocket-Protocol value that offers `key` of `kind`.
std::string tabKeyProtocol(TabKey::Kind kind, std::string_view key);

struct AccessPolicy {
  std::string scheme = "http";  // or "https"
  uint16_t port = 0;
  // Host names and address literals (without the port) that requests may
  // address.
  std::vector<std::string> hosts;

  Access checkHost(std::string_view host) const;
  // A WebSocket handshake: the Host, the Origin and the protocol.
  Access checkUpgrade(std::string_view host, std::string_view origin, std::string_view protocols) const;
};

// Where to listen: "ADDR:PORT" with an IPv4 address or an IPv6 one in
// brackets ("[::1]:8080"); port 0 takes a free one. A bad text fails with
// a message for the command line.
base::Result<boost::asio::ip::tcp::endpoint> parseListen(std::string_view text);

// The accepted host names for a console bound to `address`: the loopback
// names and the literal; beyond loopback also `local`, the machine's own
// names and addresses.
std::vector<std::string> acceptedHosts(const boost::asio::ip::address& address, const std::vector<std::string>& local);
// This machine's host name and the addresses of its interfaces (IPv6 in
// brackets).
std::vector<std::string> localNames();
// "127.0.0.1" or "[::1]": an address as it stands in a URL or Host.
std::string addressLiteral(const boost::asio::ip::address& address);

// The target without its query.
std::string_view targetPath(std::string_view target);

}  // namespace devhost
