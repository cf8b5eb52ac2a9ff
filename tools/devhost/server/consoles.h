// The consoles the server serves (devhost.web): one per client that asked,
// for as long as that client stays connected. The server depends on
// nothing above it: a console is what the server needs of one (Console),
// and the command that starts the server hands in how to start one
// (ConsoleStart: cmd/server.cpp wires in the web console,
// webconsole/web_console.h), so the server's library needs neither Boost
// nor OpenSSL.
//
// A console runs on a thread of its own whose tabs are clients of the
// server's loop like any other, so the loop never waits for a console
// while it serves (a tab may be waiting for the loop): the console of a
// client that has gone is asked to stop, and destroyed once its thread has
// ended (reap), or at the server's end, once every client has been hung up
// on (clear).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "devhost/common/server_wire.h"

namespace devhost {

// Wrapped by a start that failed for what the asker gave (an address that
// is none, TLS files that do not load, plain http beyond loopback without
// leave): refused as the asker's mistake.
extern const base::Error ErrBadConsoleParams;
// Wrapped by a second console asked for by one client.
extern const base::Error ErrConsoleTaken;

class Console {
 public:
  virtual ~Console() = default;
  // "http://127.0.0.1:PORT", the bound "ADDR:PORT", whether only this
  // machine can reach it, and whether over TLS.
  virtual const std::string& origin() const = 0;
  virtual const std::string& listening() const = 0;
  virtual bool loopback() const = 0;
  virtual bool tls() const = 0;
  // A fresh one-time URL, "ORIGIN/#KEY".
  virtual base::Result<std::string> newLinkURL() const = 0;
  // Asks the console's thread to end; ended() once it has.
  virtual void stop() = 0;
  virtual bool ended() const = 0;
};

// Starts a console as `params` say, whose tabs dial `serverSocket` and
// whose new sessions start in `startDir` (empty: the home directory).
using ConsoleStart = std::function<base::Result<std::unique_ptr<Console>>(
    const wire::WebParams& params, const std::string& serverSocket, const std::string& startDir)>;

class Consoles {
 public:
  // Without `start`, every console asked for is refused.
  explicit Consoles(ConsoleStart start) : start_(std::move(start)) {}

  // A console for `client`, which has none yet.
  base::Result<const Console*> start(uint64_t client, const wire::WebParams& params, const std::string& serverSocket,
                                     const std::string& startDir);
  // A fresh one-time URL of every running console, oldest first.
  base::Result<std::vector<std::string>> newLinks() const;
  bool empty() const { return running_.empty(); }
  // `client` has gone: its console is asked to stop.
  void stopOf(uint64_t client);
  // Destroys the consoles whose threads have ended; returns their origins.
  std::vector<std::string> reap();
  // Destroys them all, waiting for their threads.
  void clear();

 private:
  ConsoleStart start_;
  std::map<uint64_t, std::unique_ptr<Console>> running_;  // by the client that asked
  std::vector<std::unique_ptr<Console>> stopping_;
};

}  // namespace devhost
