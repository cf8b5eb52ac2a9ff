#include "devhost/webconsole/web_console.h"

#include <unistd.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include "devhost/client/client.h"
#include "devhost/webconsole/web_access.h"
#include "devhost/webconsole/web_assets.h"
#include "devhost/webconsole/web_server.h"

namespace devhost {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const base::Error ErrBadListen = base::Error::sentinel("web console: bad listen address");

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

base::Result<tcp::endpoint> listenAt(std::string_view listen) {
  auto at = parseListen(listen);
  if (!at) return base::fail(base::Error::make(at.error().text(), {ErrBadListen, at.error()}));
  return *at;
}

}  // namespace

// Destroyed in reverse: the thread is joined first, then the listener,
// then the io_context with the handlers that hold the tabs' bridges, then
// what they all refer to.
struct WebConsole::Runtime {
  explicit Runtime(ConsoleSite s) : site(std::move(s)) {}
  ~Runtime() {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  ConsoleSite site;
  std::string origin;
  bool loopback = false;
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> ended{false};
  std::thread thread;
};

base::Status checkListen(std::string_view listen) {
  if (auto at = listenAt(listen); !at) return base::fail(at.error());
  return {};
}

WebConsole::WebConsole(std::unique_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
WebConsole::~WebConsole() = default;

base::Result<std::unique_ptr<WebConsole>> WebConsole::start(std::string_view listen, std::string serverSocket) {
  auto at = listenAt(listen);
  if (!at) return base::fail(at.error());
  auto assets = WebAssets::load(defaultWebDir());
  if (!assets) return base::fail(assets.error());
  auto token = newConsoleToken();
  if (!token) return base::fail(token.error());
  auto connect = [socket = std::move(serverSocket)] { return Client::dial(socket); };
  auto r = std::make_unique<Runtime>(
      ConsoleSite{AccessPolicy{std::move(*token), 0, {}}, std::move(*assets), TabServices{std::move(connect)}});
  auto acceptor = openListener(r->io, *at);
  if (!acceptor) return base::fail(acceptor.error());
  boost::system::error_code ec;
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  if (ec) return base::fail(base::Error::make(fmt::format("web console: {}", ec.message())));
  const asio::ip::address addr = bound.address();
  r->site.access.port = bound.port();
  r->site.access.hosts = acceptedHosts(addr.to_string(), addr.is_loopback(), addr.is_unspecified());
  r->origin = fmt::format("http://{}:{}", urlHost(addr), bound.port());
  r->loopback = addr.is_loopback();
  r->acceptor.emplace(std::move(*acceptor));
  serveConsole(*r->acceptor, r->site);
  try {
    r->thread = std::thread([self = r.get()] {
      self->io.run();
      self->ended = true;
    });
  } catch (const std::system_error& e) {
    return base::fail(base::Error::make(fmt::format("web console: start its thread: {}", e.what())));
  }
  return std::unique_ptr<WebConsole>(new WebConsole(std::move(r)));
}

const std::string& WebConsole::origin() const { return runtime_->origin; }
const std::string& WebConsole::token() const { return runtime_->site.access.token; }
bool WebConsole::loopback() const { return runtime_->loopback; }
void WebConsole::stop() { runtime_->io.stop(); }
bool WebConsole::ended() const { return runtime_->ended.load(); }

}  // namespace devhost
