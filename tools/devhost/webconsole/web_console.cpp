#include "devhost/webconsole/web_console.h"

#include <unistd.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <fmt/format.h>

#include "devhost/client/client.h"
#include "devhost/webconsole/tls_context.h"
#include "devhost/webconsole/web_access.h"
#include "devhost/webconsole/web_assets.h"
#include "devhost/webconsole/web_server.h"

namespace devhost {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const base::Error ErrBadWebParams = base::Error::sentinel("web console: bad parameters");

namespace {

// The host part of the console's URL: the address, in brackets for IPv6;
// this machine's name when listening on every address.
std::string urlHost(const asio::ip::address& a) {
  if (a.is_unspecified()) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0]) return name;
  }
  return addressLiteral(a);
}

base::Error badParams(const base::Error& err) { return base::Error::make(err.text(), {ErrBadWebParams, err}); }

base::Result<tcp::endpoint> listenAt(std::string_view listen) {
  auto at = parseListen(listen);
  if (!at) return base::fail(badParams(at.error()));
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

  // A new one-time URL, "ORIGIN/#KEY"; from any thread.
  base::Result<std::string> newLink() const {
    auto key = site.secrets->newLink();
    if (!key) return base::fail(key.error());
    return fmt::format("{}/#{}", origin, *key);
  }

  ConsoleSite site;
  std::string origin;
  std::string listening;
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

base::Result<std::unique_ptr<WebConsole>> WebConsole::start(const wire::WebParams& p, std::string serverSocket,
                                                            std::string startDir) {
  auto at = listenAt(p.Listen);
  if (!at) return base::fail(at.error());
  auto tls = consoleTls(*at, p);
  if (!tls) return base::fail(badParams(tls.error()));
  auto assets = WebAssets::load(defaultWebDir());
  if (!assets) return base::fail(assets.error());
  auto connect = [socket = std::move(serverSocket), dir = std::move(startDir)]() -> base::Result<Client> {
    auto c = Client::dial(socket);
    if (c && !dir.empty()) c->startIn(dir);
    return c;
  };
  const bool https = *tls != nullptr;
  auto r = std::make_unique<Runtime>(ConsoleSite{AccessPolicy{https ? "https" : "http", 0, {}}, std::move(*assets),
                                                 TabServices{std::move(connect), {}}, std::move(*tls)});
  auto acceptor = openListener(r->io, *at);
  if (!acceptor) return base::fail(acceptor.error());
  boost::system::error_code ec;
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  if (ec) return base::fail(base::Error::make(fmt::format("web console: {}", ec.message())));
  const asio::ip::address addr = bound.address();
  r->site.access.port = bound.port();
  r->site.caps = std::make_unique<ConnectionCaps>(!addr.is_loopback());
  r->site.access.hosts = acceptedHosts(addr, addr.is_loopback() ? std::vector<std::string>() : localNames());
  r->origin = fmt::format("{}://{}:{}", r->site.access.scheme, urlHost(addr), bound.port());
  r->listening = fmt::format("{}:{}", addressLiteral(addr), bound.port());
  r->loopback = addr.is_loopback();
  r->site.tabs.newLink = [self = r.get()] { return self->newLink(); };
  r->acceptor.emplace(std::move(*acceptor));
  serveConsole(*r->acceptor, r->site);
  try {
    r->thread = std::thread([self = r.get()] {
      runConsole(self->io, self->site.tabs);
      self->ended = true;
    });
  } catch (const std::system_error& e) {
    return base::fail(base::Error::make(fmt::format("web console: start its thread: {}", e.what())));
  }
  return std::unique_ptr<WebConsole>(new WebConsole(std::move(r)));
}

const std::string& WebConsole::origin() const { return runtime_->origin; }
const std::string& WebConsole::listening() const { return runtime_->listening; }
bool WebConsole::loopback() const { return runtime_->loopback; }
bool WebConsole::tls() const { return runtime_->site.tls != nullptr; }
void WebConsole::stop() { runtime_->io.stop(); }
bool WebConsole::ended() const { return runtime_->ended.load(); }

base::Result<std::string> WebConsole::newLinkURL() const { return runtime_->newLink(); }

}  // namespace devhost
