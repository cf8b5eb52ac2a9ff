// Who may use the web console. Anyone who can reach its port could type
// into the shells, so every request proves that it comes from a person who
// was given the URL:
//
// - The token: 128 random bits from the system, printed once in the URL
//   and never written anywhere else. A request carries it in the query
//   ("?token=..."), or in the cookie that the page's first answer sets, so
//   that the page can drop the token from its address (and the browser's
//   history of it) and still reload. A token given in the query must be
//   right even when a cookie is sent too. Compared in constant time.
// - The Host header: on a loopback address only the names of loopback
//   ("127.0.0.1", "[::1]", "localhost") with our port, so that a web site
//   whose name was made to point at 127.0.0.1 (DNS rebinding) gets nothing.
// - The Origin of a WebSocket handshake: exactly the page's own origin,
//   "http://" and the Host the request was sent to. A page of any other
//   site cannot open the socket, even where the browser sends our cookie.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace devhost {

// 32 lower-case hex digits from the system's random source.
base::Result<std::string> newConsoleToken();

// Equal texts, in time that depends only on the lengths.
bool tokensEqual(std::string_view a, std::string_view b);

enum class Access {
  Allowed,
  WrongHost,    // the Host header names another server
  NoToken,      // neither the query nor a cookie carries a token
  WrongToken,   // a token was given and it is not ours
  WrongOrigin,  // a WebSocket handshake from another origin
};

// Why a request was refused, for the answer's text (never the token).
std::string_view accessText(Access a);

struct AccessPolicy {
  std::string token;
  uint16_t port = 0;
  // Host names (without the port) that requests may address; empty means
  // any, for a console listening on every address.
  std::vector<std::string> hosts;

  // The cookie that carries the token. Cookies are shared by all ports of
  // a host, so its name holds ours: two consoles do not overwrite it.
  std::string cookieName() const;
  // The Set-Cookie value for the page's answer.
  std::string setCookie() const;

  // A page or file request: Host, then the token.
  Access check(std::string_view target, std::string_view host, std::string_view cookies) const;
  // A WebSocket handshake: the same, and the Origin.
  Access checkUpgrade(std::string_view target, std::string_view host, std::string_view cookies,
                      std::string_view origin) const;
};

// Where to listen: "ADDR:PORT" with an IPv4 address or an IPv6 one in
// brackets ("[::1]:8080"); port 0 takes a free one. A bad text fails with
// a message for the command line.
base::Result<boost::asio::ip::tcp::endpoint> parseListen(std::string_view text);

// The accepted host names for a console listening on `address` (as
// printed: "127.0.0.1", "::1", "0.0.0.0").
std::vector<std::string> acceptedHosts(std::string_view address, bool loopback, bool unspecified);

// The value of query parameter `name` in a request target ("/?a=1&b=2"),
// not percent-decoded; empty when absent.
std::string_view queryParam(std::string_view target, std::string_view name);
// The value of cookie `name` in a Cookie header; empty when absent.
std::string_view cookieValue(std::string_view header, std::string_view name);
// The target without its query.
std::string_view targetPath(std::string_view target);

}  // namespace devhost
