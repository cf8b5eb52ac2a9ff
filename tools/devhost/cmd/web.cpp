// The command is a client of the server like any other, and all it does is
// ask for the console and wait: the console itself runs in the server
// (web_console.h), so its tabs are the server's clients too.
#include "devhost/cmd/web.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "devhost/cli/report.h"
#include "devhost/cli/signals.h"
#include "devhost/client/client.h"
#include "devhost/common/server_dir.h"
#include "devhost/webconsole/web_console.h"

namespace devhost {

namespace {

constexpr std::string_view kDefaultListen = "127.0.0.1:0";

// Waits for a signal to end or for the server to go; returns the status.
int waitForEnd(Client& client) {
  for (;;) {
    pollfd fds[2] = {{signalFd(), POLLIN, 0}, {client.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      report(fmt::format("poll: {}", base::errnoText(errno)));
      return 1;
    }
    if (const int sig = takeSignals().terminate) return 128 + sig;
    if (fds[1].revents == 0) continue;
    if (auto st = client.takeNotices(); !st) {
      report(client.describe(st.error()));
      return 1;
    }
  }
}

// web --link: a URL from the running console, without starting anything.
int printLinks(const Options& opts) {
  auto client = Client::connect(clientOptions(opts, Reach::ExistingOnly));
  if (!client) {
    report(client.error().is(ErrNoServer) ? "no web console is running (tirn-devhost web starts one)"
                                          : client.error().text());
    return 1;
  }
  auto links = client->webLinks();
  if (!links) {
    report(links.error().is(ErrRefused) ? refusalMessage(links.error()) : client->describe(links.error()));
    return 1;
  }
  for (const auto& url : *links) fmt::print("{}\n", url);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int runWeb(const Options& opts) {
  if (opts.link) return printLinks(opts);
  const std::string listen(opts.listen.empty() ? kDefaultListen : std::string_view(opts.listen));
  // The server checks it too; a mistyped address starts no server.
  if (auto st = checkListen(listen); !st) {
    report(st.error().text());
    return 2;
  }
  if (auto st = installSignalHandlers(); !st) {
    report(st.error().text());
    return 1;
  }
  auto client = Client::connect(clientOptions(opts));
  if (!client) {
    report(client.error().text());
    return 1;
  }
  wire::WebParams params{listen, opts.tlsCert.empty() ? "" : absolutePath(opts.tlsCert),
                         opts.tlsKey.empty() ? "" : absolutePath(opts.tlsKey), opts.insecureHttp};
  auto web = client->serveWeb(params);
  if (!web) {
    report(web.error().is(ErrRefused) ? refusalMessage(web.error()) : client->describe(web.error()));
    return web.error().is(pluginapi::ErrInvalid) ? 2 : 1;
  }
  // The URL goes to standard output. It works once; web --link asks for
  // another, and a tab's "new tab" too.
  fmt::print("{}/#{}\n", web->Origin, web->Token);
  if (std::fflush(stdout) != 0) {
    report(fmt::format("web console: standard output: {}", base::errnoText(errno)));
    return 1;
  }
  if (!web->Loopback && web->Tls)
    report(
        fmt::format("listening on {}, which other machines can reach: whoever opens the URL first can use these shells",
                    web->Listening));
  if (!web->Loopback && !web->Tls)
    report(
        fmt::format("listening on {} over plain http (--insecure-http), which other machines can reach: the URL "
                    "and the tabs' secrets cross the network in clear, and whoever reads them can use these shells",
                    web->Listening));
  report(
      fmt::format("web console at {}/ (the URL above works once; tirn-devhost web --link gives another); Ctrl-C "
                  "ends it, its sessions keep running in the server",
                  web->Origin));
  const int status = waitForEnd(*client);
  // Hanging up stops the console; the sessions stay in the server.
  client->disconnect();
  return status;
}

}  // namespace devhost
