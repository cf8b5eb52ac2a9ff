#include "devhost/webconsole/web_access.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/random.h"
#include "base/strings.h"

namespace devhost {

namespace {

constexpr std::string_view kLinkPrefix = "tirn.link.";
constexpr std::string_view kSecretPrefix = "tirn.secret.";

// "name:port", or the bare name where the port is the scheme's default (a
// browser leaves it out then).
bool hostMatches(std::string_view header, std::string_view name, uint16_t port, std::string_view scheme) {
  const std::string h = base::toLower(header);
  if (h == base::toLower(fmt::format("{}:{}", name, port))) return true;
  const uint16_t implied = scheme == "https" ? 443 : 80;
  return port == implied && h == base::toLower(name);
}

base::Error listenError(std::string_view text, std::string_view why) {
  return base::Error::make(
      fmt::format("--listen {}: {} (want ADDR:PORT, such as 127.0.0.1:8080 or [::1]:0)", base::quote(text), why));
}

// Calls `f` with each value of a comma-separated header, trimmed.
template <class F>
void eachValue(std::string_view header, F f) {
  while (!header.empty()) {
    const size_t comma = header.find(',');
    f(base::trimSpace(header.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    header = header.substr(comma + 1);
  }
}

}  // namespace

base::Result<boost::asio::ip::tcp::endpoint> parseListen(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::fail(listenError(text, "no port"));
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.contains(':')) {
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
    case Access::WrongOrigin: return "the socket is only for the console's own page";
    case Access::NotThePage: return "the socket speaks only to the console's page (protocol tirn.console)";
  }
  return "refused";
}

TabKey tabKeyOf(std::string_view protocols) {
  TabKey out;
  eachValue(protocols, [&](std::string_view v) {
    if (out.kind != TabKey::Kind::None) return;
    if (v.starts_with(kLinkPrefix)) out = {TabKey::Kind::Link, v.substr(kLinkPrefix.size())};
    else if (v.starts_with(kSecretPrefix)) out = {TabKey::Kind::Secret, v.substr(kSecretPrefix.size())};
  });
  return out;
}

std::string tabKeyProtocol(TabKey::Kind kind, std::string_view key) {
  return fmt::format("{}{}", kind == TabKey::Kind::Link ? kLinkPrefix : kSecretPrefix, key);
}

Access AccessPolicy::checkHost(std::string_view host) const {
  for (const auto& h : hosts)
    if (hostMatches(host, h, port, scheme)) return Access::Allowed;
  return Access::WrongHost;
}

Access AccessPolicy::checkUpgrade(std::string_view host, std::string_view origin, std::string_view protocols) const {
  if (const Access a = checkHost(host); a != Access::Allowed) return a;
  if (host.empty() || base::toLower(origin) != base::toLower(fmt::format("{}://{}", scheme, host)))
    return Access::WrongOrigin;
  bool offered = false;
  eachValue(protocols, [&](std::string_view v) { offered = offered || v == kConsoleProtocol; });
  return offered ? Access::Allowed : Access::NotThePage;
}

std::string addressLiteral(const boost::asio::ip::address& address) {
  return address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
}

std::vector<std::string> acceptedHosts(const boost::asio::ip::address& address, const std::vector<std::string>& local) {
  std::vector<std::string> out = {"localhost", "127.0.0.1", "[::1]"};
  auto add = [&](const std::string& name) {
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  if (!address.is_unspecified()) add(addressLiteral(address));
  if (!address.is_loopback())
    for (const auto& name : local) add(name);
  return out;
}

std::vector<std::string> localNames() {
  std::vector<std::string> out;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0]) out.emplace_back(name);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, b.size());
      out.push_back(addressLiteral(boost::asio::ip::address_v4(b)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &a6->sin6_addr, b.size());
      const boost::asio::ip::address_v6 v6(b);
      // A link-local address needs its zone in a URL; browsers do not send one.
      if (!v6.is_link_local()) out.push_back(addressLiteral(v6));
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string_view targetPath(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

}  // namespace devhost
