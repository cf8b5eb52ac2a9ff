// A web console as the server runs it, for one "tirn-devhost web": the
// listener, its keys (console_secret.h), the page's files, TLS when given,
// and a thread of its own with its own io_context that serves the page and
// every tab's bridge (web_server.h). This header is the whole of the console that the rest
// of tirn-devhost sees: Boost.Beast and asio stay inside webconsole/, and
// the server's loop knows nothing of them.
//
// Each tab is a client of the server like any other: its bridge dials the
// server's own socket when the tab's socket opens and hangs up when it
// closes, so the server lists it, marks the session it shows, and answers
// its requests in turn with everyone else's. A tab's calls run on a thread
// of the tab's own (webconsole/tab_calls.h), never on the console's. The
// console must never be waited for on the server's thread while it runs:
// a tab's call may be waiting for that very thread. stop() only asks: the
// console's thread leaves its loop, cuts short the calls of every tab and
// waits for their threads, and ended() says when it has, after which
// destroying the console is quick.
//
// Signals: the thread is started by the server, after it has blocked the
// signals it takes through its signal descriptor, so the thread inherits
// that mask and never takes them itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "devhost/common/server_wire.h"

namespace devhost {

// Wrapped by the failure of what the asker gave (a listen text that is no
// address, TLS files that do not load, plain http beyond loopback without
// leave): the asker's mistake rather than the console's.
extern const base::Error ErrBadWebParams;

// Checks "ADDR:PORT" as WebConsole::start() reads it (web_access.h), with
// the same message, and starts nothing.
base::Status checkListen(std::string_view listen);

class WebConsole {
 public:
  // Listens on `p.Listen` ("ADDR:PORT"), over TLS with p.TlsCert and
  // p.TlsKey when given, loads the page and starts the thread. Tabs dial
  // `serverSocket`, and the sessions they create start in `startDir`
  // (empty: the home directory). A bad address, TLS files that do not load,
  // or plain http beyond loopback without p.InsecureHttp fail with an error
  // wrapping ErrBadWebParams; a taken port or a missing page with a message
  // for the person who asked.
  static base::Result<std::unique_ptr<WebConsole>> start(const wire::WebParams& p, std::string serverSocket,
                                                         std::string startDir);

  WebConsole(const WebConsole&) = delete;
  WebConsole& operator=(const WebConsole&) = delete;
  // Stops the thread and waits for it; then closes the listener and every
  // tab's socket and client. Call it only once ended() (or where no tab
  // can be waiting for the caller).
  ~WebConsole();

  // "http://127.0.0.1:PORT": the URL without the path and the key.
  const std::string& origin() const;
  // The bound address and port, "0.0.0.0:43125".
  const std::string& listening() const;
  // Only this machine can reach it.
  bool loopback() const;
  // Served over TLS.
  bool tls() const;
  // A new one-time URL, "ORIGIN/#KEY"; from any thread.
  base::Result<std::string> newLinkURL() const;

  // Asks the thread to end; from any thread.
  void stop();
  // The thread has left its loop.
  bool ended() const;

 private:
  struct Runtime;  // the asio side, in web_console.cpp
  explicit WebConsole(std::unique_ptr<Runtime> runtime);
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace devhost
