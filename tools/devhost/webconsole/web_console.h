// A web console as the server runs it, for one "tirn-devhost web": the
// listener, the token, the page's files, and a thread of its own with its
// own io_context that serves the page and every tab's bridge
// (web_server.h). The server's loop stays on its thread and knows nothing
// of asio.
//
// Each tab is a client of the server like any other: its bridge dials the
// server's own socket when the tab's socket opens and hangs up when it
// closes, so the server lists it, marks the session it shows, and answers
// its requests in turn with everyone else's. That is also why the console
// must never be waited for on the server's thread while it runs: a tab's
// call may be waiting for that very thread. stop() only asks; the thread
// ends once the handler it is in returns, and ended() says when it has,
// after which destroying the console is quick.
//
// Signals: the thread is started by the server, after it has blocked the
// signals it takes through its signal descriptor, so the thread inherits
// that mask and never takes them itself.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "devhost/webconsole/web_server.h"

namespace devhost {

class WebConsole {
 public:
  // Listens on `at`, loads the page, makes the token and starts the
  // thread. Tabs dial `serverSocket`. A taken port or a missing page fails
  // with a message for the person who asked.
  static base::Result<std::unique_ptr<WebConsole>> start(const boost::asio::ip::tcp::endpoint& at,
                                                         std::string serverSocket);

  struct Key {};  // for start() alone
  WebConsole(Key, ConsoleSite site);
  WebConsole(const WebConsole&) = delete;
  WebConsole& operator=(const WebConsole&) = delete;
  // Stops the thread and waits for it; then closes the listener and every
  // tab's socket and client. Call it only once ended() (or where no tab
  // can be waiting for the caller).
  ~WebConsole();

  // "http://127.0.0.1:PORT": the URL without the path and the token.
  const std::string& origin() const { return origin_; }
  const std::string& token() const { return site_.access.token; }
  bool loopback() const { return loopback_; }

  // Asks the thread to end; from any thread.
  void stop();
  // The thread has left its loop.
  bool ended() const { return ended_.load(); }

 private:
  // Destroyed in reverse: the listener, then the io_context with the
  // handlers that hold the tabs' bridges, then what they all refer to.
  ConsoleSite site_;
  std::string origin_;
  bool loopback_ = false;
  boost::asio::io_context io_{1};
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace devhost
