// The host side of the plugin protocol, for tests, the development host and
// the benchmarks: it plays the host agent towards one plugin process.
//
//   auto p = host::Plugin::start(binary, env);      // socket + child process
//   auto hello = p->handshake();                     // accept, read, answer
//   auto resp = p->call("tirn.ping");                // fresh id, matching reply
//   auto status = p->stop();                         // shutdown, reap
//
// start() creates a fresh private directory (mode 0700), listens on
// "plugin.sock" inside it, and starts the binary with exactly the given
// environment plus TIRN_PLUGIN_SOCK naming that socket. The plugin's stdout
// and stderr go to files in the same directory, so a chatty plugin never
// blocks on a full pipe and its output can be read at any time.
//
// Only the plugin may connect: every shell it starts inherits
// TIRN_PLUGIN_SOCK, and a host that keeps listening lets any of them dial
// in and pose as the plugin. So accept() takes only a peer whose
// SO_PEERCRED pid is the process start() began (or, with
// PeerCheck::SameUser, any process of this user, for a plugin started
// through a wrapper that forks), refuses and logs any other, and closes and
// unlinks the listener as soon as it has taken the plugin's connection.
//
// Every wait is bounded by the plugin's timeout (StartOptions::timeout,
// changeable with setTimeout). When an operation fails because the plugin
// went away, the error names the plugin's exit status and its standard
// error; the original failure stays matchable in the chain (base::ErrEOF for
// a closed connection, pluginapi::ErrIOTimeout for a wait that ran out).
//
// The split steps (accept, readHello, answerHello, sendFrame, sendBytes,
// readEnvelope, ...) let tests misbehave on purpose: answer the hello with
// any frame, send half a header, close the connection at any point.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "host/listener.h"
#include "host/process.h"
#include "host/tempdir.h"
#include "pluginapi/envelope.h"
#include "pluginapi/frame.h"

namespace host {

// Which peer accept() takes for the plugin.
enum class PeerCheck {
  Child,     // the process start() began, by its pid
  SameUser,  // any process of the host's effective user
};

struct StartOptions {
  std::string binary;
  std::vector<std::string> args;
  // The plugin's whole environment, "KEY=VALUE" each; nothing is inherited.
  std::vector<std::string> env;
  // Add TIRN_PLUGIN_SOCK=<the socket> to `env` (replacing a setting there).
  bool setSocketEnv = true;
  // The bound of every wait: accept, each frame read and write, exit.
  std::chrono::milliseconds timeout{10000};
  PeerCheck peer = PeerCheck::Child;
  // Where a refused connection is reported, at warn.
  base::Logger log;
};

// How stop() asks the plugin to end.
enum class StopMode {
  Shutdown,  // send "tirn.shutdown", read its answer, then close
  Close,     // just close the connection
};

class Plugin {
 public:
  static base::Result<Plugin> start(StartOptions opts);
  static base::Result<Plugin> start(std::string binary, std::vector<std::string> env);

  Plugin(Plugin&&) noexcept = default;
  Plugin& operator=(Plugin&&) noexcept;
  // Closes the connection, kills a plugin still running, removes the
  // directory.
  ~Plugin();

  // ---- connection and handshake

  // Waits for the plugin to connect, refusing (and logging) every other
  // peer, then stops listening. Fails at once when the plugin exits before
  // connecting, with its exit status and standard error.
  base::Status accept();
  // Accepts if not yet connected, then reads the first frame, which must be
  // a Request with method "tirn.hello"; returns it for inspection.
  base::Result<pluginapi::Request> readHello();
  // Answers `hello` as a well-behaved host: a Response with the same id and
  // req_id and the result {"ok":true,"protocol":"tirn.plugin.v1"}.
  base::Status answerHello(const pluginapi::Request& hello);
  // readHello, then answerHello; returns the hello.
  base::Result<pluginapi::Request> handshake();

  // ---- frames

  // A request with a fresh id ("h-<n>") and req_id ("r-<n>").
  pluginapi::Request newRequest(std::string method, std::string paramsJson = "");
  // Sends `req` and reads the next frame, which must be a Response with the
  // request's id.
  base::Result<pluginapi::Response> roundTrip(const pluginapi::Request& req);
  // roundTrip of newRequest(method, paramsJson).
  base::Result<pluginapi::Response> call(std::string method, std::string paramsJson = "");

  // Encodes any record and sends it as one frame, as WriteJSON does (a raw
  // field holding invalid JSON is refused); sendFrame sends anything else.
  template <class T>
  base::Status send(const T& record) {
    if (auto st = pluginapi::checkRawFields(record); !st) return st;
    return sendFrame(json::encode(record));
  }
  // Sends one frame with this payload, through WriteFrame (so its rules
  // apply: no empty, 1-byte or oversized payloads).
  base::Status sendFrame(std::string_view payload);
  // Sends raw bytes: half headers, lying lengths, anything.
  base::Status sendBytes(std::string_view bytes);
  // Reads one frame's payload.
  base::Result<std::string> readFrame();
  base::Result<pluginapi::Envelope> readEnvelope();
  // The next frame, which must be a Response.
  base::Result<pluginapi::Response> readResponse();
  // Closes the connection (the plugin sees the end of the stream).
  void closeConnection();
  bool connected() const { return static_cast<bool>(conn_); }
  // The connection's descriptor (-1 when none), for a caller that polls it
  // beside others; reads and writes still go through the calls above.
  int connectionFd() const { return conn_.get(); }

  // ---- process

  // Waits up to `timeout` for the plugin to exit.
  base::Result<ExitStatus> waitExit(std::chrono::milliseconds timeout);
  // Ends the plugin: asks it (see StopMode), waits up to the timeout, then
  // SIGKILLs it and reaps it. Returns how it ended; an error only when even
  // the kill could not be reaped.
  base::Result<ExitStatus> stop(StopMode mode = StopMode::Shutdown);
  void kill() { process_.kill(); }
  // The exit status once the plugin has been reaped.
  std::optional<ExitStatus> exitStatus() { return process_.poll(); }
  // Readable once the plugin has ended (see Process::exitFd), or -1.
  int exitFd() const { return process_.exitFd(); }

  std::string stderrText() const;
  std::string stdoutText() const;
  pid_t pid() const { return process_.pid(); }
  const std::string& socketPath() const { return listener_.path(); }
  // The private directory holding the socket and the captured output.
  const std::string& dir() const { return dir_.path(); }
  std::chrono::milliseconds timeout() const { return timeout_; }
  void setTimeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  Plugin(TempDir dir, base::UniqueFd dirLock, Listener listener, Process process, const StartOptions& opts);
  // Whether the peer of `conn` is the plugin by the PeerCheck; logs a
  // refusal.
  bool isPlugin(const base::UniqueFd& conn) const;
  pluginapi::Deadline deadline() const { return std::chrono::steady_clock::now() + timeout_; }
  base::Status requireConnection() const;
  // Adds the exit status and standard error to `err` when the plugin has
  // ended (waiting a little for it when the connection was lost).
  base::Error explain(base::Error err);

  // Destroyed in reverse: connection, process, listener, directory.
  TempDir dir_;
  base::UniqueFd dirLock_;  // host_dirs.h: held while this host runs
  Listener listener_;
  Process process_;
  base::UniqueFd conn_;
  std::chrono::milliseconds timeout_;
  PeerCheck peer_;
  base::Logger log_;
  uint64_t seq_ = 0;
};

}  // namespace host
