#include "devhost/webconsole/web_console.h"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "devhost/client/client.h"
#include "devhost/webconsole/web_access.h"
#include "devhost/webconsole/web_assets.h"

namespace devhost {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The host part of the console's URL: the address, in brackets for IPv6;
// this machine's name when listening on every address.
std::string urlHost(const asio::ip::address& a) {
  if (a.is_unspecified()) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0]) return name;
  }
  return a.is_v6() ? fmt::format("[{}]", a.to_string()) : a.to_string();
}

}  // namespace

WebConsole::WebConsole(Key, ConsoleSite site) : site_(std::move(site)) {}

base::Result<std::unique_ptr<WebConsole>> WebConsole::start(const tcp::endpoint& at, std::string serverSocket) {
  auto assets = WebAssets::load(defaultWebDir());
  if (!assets) return base::fail(assets.error());
  auto token = newConsoleToken();
  if (!token) return base::fail(token.error());
  auto connect = [socket = std::move(serverSocket)] { return Client::dial(socket); };
  auto c = std::make_unique<WebConsole>(
      Key{}, ConsoleSite{AccessPolicy{std::move(*token), 0, {}}, std::move(*assets), TabServices{std::move(connect)}});
  auto acceptor = openListener(c->io_, at);
  if (!acceptor) return base::fail(acceptor.error());
  boost::system::error_code ec;
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  if (ec) return base::fail(base::Error::make(fmt::format("web console: {}", ec.message())));
  const asio::ip::address addr = bound.address();
  c->site_.access.port = bound.port();
  c->site_.access.hosts = acceptedHosts(addr.to_string(), addr.is_loopback(), addr.is_unspecified());
  c->origin_ = fmt::format("http://{}:{}", urlHost(addr), bound.port());
  c->loopback_ = addr.is_loopback();
  c->acceptor_.emplace(std::move(*acceptor));
  serveConsole(*c->acceptor_, c->site_);
  try {
    c->thread_ = std::thread([self = c.get()] {
      self->io_.run();
      self->ended_ = true;
    });
  } catch (const std::system_error& e) {
    return base::fail(base::Error::make(fmt::format("web console: start its thread: {}", e.what())));
  }
  return c;
}

WebConsole::~WebConsole() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void WebConsole::stop() { io_.stop(); }

}  // namespace devhost
