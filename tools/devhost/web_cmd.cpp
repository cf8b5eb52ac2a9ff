// The console runs on one thread: the io_context serves the listener, every
// tab's bridge and the signal pipe, and the one Client that all tabs share
// (a connection to the user's server, like every other command's) is only
// ever called from it.
#include "web_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fmt/format.h>

#include "client.h"
#include "report.h"
#include "signals.h"
#include "web_access.h"
#include "web_assets.h"
#include "web_server.h"

namespace devhost {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kDefaultListen = "127.0.0.1:0";

// The host part of the printed URL: the address, in brackets for IPv6;
// this machine's name when listening on every address.
std::string urlHost(const asio::ip::address& a) {
  if (a.is_unspecified()) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0]) return name;
  }
  return a.is_v6() ? fmt::format("[{}]", a.to_string()) : a.to_string();
}

// Waits on the signal pipe; a request to end stops the io_context.
void watchSignals(asio::posix::stream_descriptor& pipe, asio::io_context& io) {
  pipe.async_wait(asio::posix::stream_descriptor::wait_read, [&pipe, &io](boost::system::error_code ec) {
    if (ec) return;
    if (takeSignals().terminate) return io.stop();
    watchSignals(pipe, io);
  });
}

}  // namespace

int runWeb(const Options& opts) {
  const std::string_view listenText = opts.listen.empty() ? kDefaultListen : std::string_view(opts.listen);
  auto at = parseListen(listenText);
  if (!at) {
    report(at.error().text());
    return 2;
  }
  auto assets = WebAssets::load(defaultWebDir());
  if (!assets) {
    report(assets.error().text());
    return 1;
  }
  auto token = newConsoleToken();
  if (!token) {
    report(token.error().text());
    return 1;
  }
  if (auto st = installSignalHandlers(); !st) {
    report(st.error().text());
    return 1;
  }
  asio::io_context io(1);
  // Listening first: a taken port fails before a server starts.
  auto acceptor = openListener(io, *at);
  if (!acceptor) {
    report(acceptor.error().text());
    return 1;
  }
  boost::system::error_code ec;
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  const int signalPipe = ::fcntl(signalFd(), F_DUPFD_CLOEXEC, 0);
  if (ec || signalPipe < 0) {
    report(fmt::format("web console: {}", ec ? ec.message() : base::errnoText(errno)));
    return 1;
  }
  asio::posix::stream_descriptor signals(io, signalPipe);
  auto client = Client::connect(clientOptions(opts));
  if (!client) {
    report(client.error().text());
    return 1;
  }
  const asio::ip::address addr = bound.address();
  std::string failure;
  ConsoleSite site{
      AccessPolicy{*token, bound.port(), acceptedHosts(addr.to_string(), addr.is_loopback(), addr.is_unspecified())},
      std::move(*assets), TabServices{*client, [&](const base::Error& err) {
                                        failure = client->describe(err);
                                        io.stop();
                                      }}};
  serveConsole(*acceptor, site);
  watchSignals(signals, io);

  const std::string origin = fmt::format("http://{}:{}", urlHost(addr), bound.port());
  // The URL with the token goes to standard output, this once; nothing
  // else ever shows the token, so a console whose URL is lost is no use.
  fmt::print("{}/?token={}\n", origin, *token);
  if (std::fflush(stdout) != 0) {
    report(fmt::format("web console: standard output: {}", base::errnoText(errno)));
    return 1;
  }
  if (!addr.is_loopback())
    report(fmt::format("listening on {}, which other machines can reach: whoever has the URL can use these shells",
                       listenText));
  report(fmt::format(
      "web console at {}/ (the URL above holds its token); Ctrl-C ends it, its sessions keep running in the server",
      origin));
  io.run();

  acceptor->close();
  client->disconnect();
  if (!failure.empty()) {
    report(failure);
    return 1;
  }
  return terminateRequested() ? 128 + terminateRequested() : 0;
}

}  // namespace devhost
