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

}  // namespace

int runWeb(const Options& opts) {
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
  auto web = client->serveWeb(listen);
  if (!web) {
    report(web.error().is(ErrRefused) ? refusalMessage(web.error()) : client->describe(web.error()));
    return web.error().is(pluginapi::ErrInvalid) ? 2 : 1;
  }
  // The URL with the token goes to standard output, this once; nothing
  // else ever shows the token, so a console whose URL is lost is no use.
  fmt::print("{}/?token={}\n", web->Origin, web->Token);
  if (std::fflush(stdout) != 0) {
    report(fmt::format("web console: standard output: {}", base::errnoText(errno)));
    return 1;
  }
  if (!web->Loopback)
    report(fmt::format("listening on {}, which other machines can reach: whoever has the URL can use these shells",
                       listen));
  report(fmt::format(
      "web console at {}/ (the URL above holds its token); Ctrl-C ends it, its sessions keep running in the server",
      web->Origin));
  const int status = waitForEnd(*client);
  // Hanging up stops the console; the sessions stay in the server.
  client->disconnect();
  return status;
}

}  // namespace devhost
