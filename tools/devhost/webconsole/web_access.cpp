#include "devhost/webconsole/web_access.h"

#include "base/random.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"

namespace devhost {

namespace {

// "name:port", or the bare name where the port is HTTP's default (a
// browser leaves it out then).
bool hostMatches(std::string_view header, std::string_view name, uint16_t port) {
  const std::string withPort = fmt::format("{}:{}", name, port);
  if (base::toLower(header) == base::toLower(withPort)) return true;
  return port == 80 && base::toLower(header) == base::toLower(name);
}

base::Error listenError(std::string_view text, std::string_view why) {
  return base::Error::make(
      fmt::format("--listen {}: {} (want ADDR:PORT, such as 127.0.0.1:8080 or [::1]:0)", base::quote(text), why));
}

}  // namespace

base::Result<boost::asio::ip::tcp::endpoint> parseListen(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::fail(listenError(text, "no port"));
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::fail(listenError(text, "an IPv6 address goes in brackets"));
  }
  const auto port = base::parseInt64(portText);
  if (!port || *port < 0 || *port > 65535 || portText.front() == '+' || portText.front() == '-')
    return base::fail(listenError(text, "the port must be a number from 0 to 65535"));
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return base::fail(listenError(text, "not an IP address"));
  return boost::asio::ip::tcp::endpoint(address, static_cast<uint16_t>(*port));
}

base::Result<std::string> newConsoleToken() { return base::randomHex(16); }

bool tokensEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view accessText(Access a) {
  switch (a) {
    case Access::Allowed: return "allowed";
    case Access::WrongHost: return "this console does not answer for that host name";
    case Access::NoToken: return "the console's URL with its token is needed";
    case Access::WrongToken: return "wrong token";
    case Access::WrongOrigin: return "the socket is only for the console's own page";
  }
  return "refused";
}

std::string AccessPolicy::cookieName() const { return fmt::format("tirn_console_{}", port); }

std::string AccessPolicy::setCookie() const {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookieName(), token);
}

Access AccessPolicy::check(std::string_view target, std::string_view host, std::string_view cookies) const {
  if (!hosts.empty()) {
    bool known = false;
    for (const auto& h : hosts) known = known || hostMatches(host, h, port);
    if (!known) return Access::WrongHost;
  }
  if (const std::string_view given = queryParam(target, "token"); !given.empty())
    return tokensEqual(given, token) ? Access::Allowed : Access::WrongToken;
  const std::string_view kept = cookieValue(cookies, cookieName());
  if (kept.empty()) return Access::NoToken;
  return tokensEqual(kept, token) ? Access::Allowed : Access::WrongToken;
}

Access AccessPolicy::checkUpgrade(std::string_view target, std::string_view host, std::string_view cookies,
                                  std::string_view origin) const {
  if (const Access a = check(target, host, cookies); a != Access::Allowed) return a;
  if (host.empty() || base::toLower(origin) != base::toLower(fmt::format("http://{}", host)))
    return Access::WrongOrigin;
  return Access::Allowed;
}

std::vector<std::string> acceptedHosts(std::string_view address, bool loopback, bool unspecified) {
  if (unspecified) return {};
  const std::string literal = address.find(':') != std::string_view::npos ? fmt::format("[{}]", address)
                                                                          : std::string(address);
  if (!loopback) return {literal};
  std::vector<std::string> out = {"localhost", "127.0.0.1", "[::1]"};
  if (literal != "127.0.0.1" && literal != "[::1]") out.push_back(literal);
  return out;
}

std::string_view queryParam(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

std::string_view cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view pair = base::trimSpace(header.substr(0, semi));
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header = header.substr(semi + 1);
  }
  return {};
}

std::string_view targetPath(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

}  // namespace devhost
