#include "devhost/cmd/server.h"

#include <memory>
#include <utility>

#include "devhost/server/server.h"
#include "devhost/webconsole/web_console.h"

namespace devhost {

namespace {

// The web console, as the server sees a console.
class WebConsoleOfServer : public Console {
 public:
  explicit WebConsoleOfServer(std::unique_ptr<WebConsole> web) : web_(std::move(web)) {}
  const std::string& origin() const override { return web_->origin(); }
  const std::string& listening() const override { return web_->listening(); }
  bool loopback() const override { return web_->loopback(); }
  bool tls() const override { return web_->tls(); }
  base::Result<std::string> newLinkURL() const override { return web_->newLinkURL(); }
  void stop() override { web_->stop(); }
  bool ended() const override { return web_->ended(); }

 private:
  std::unique_ptr<WebConsole> web_;
};

base::Result<std::unique_ptr<Console>> startWebConsole(const wire::WebParams& p, const std::string& serverSocket,
                                                       const std::string& startDir) {
  auto web = WebConsole::start(p, serverSocket, startDir);
  if (!web) {
    const base::Error& err = web.error();
    if (err.is(ErrBadWebParams)) return base::fail(base::Error::make(err.text(), {ErrBadConsoleParams}));
    return base::fail(err);
  }
  return std::unique_ptr<Console>(std::make_unique<WebConsoleOfServer>(std::move(*web)));
}

}  // namespace

int runServerCommand(const Options& opts) { return runServer(opts, startWebConsole); }

}  // namespace devhost
