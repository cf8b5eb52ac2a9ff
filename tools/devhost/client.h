// The development host's view of one plugin: it starts tirn-terminal through
// src/host, answers its hello, and calls the terminal methods as a client of
// the host would, with the wire schema's params and results
// (terminal/wire.h).
//
// Every refused request comes back as an error that wraps ErrRefused and
// the SDK's sentinel of its code (pluginapi::ErrNotFound, ...), so callers
// branch on the code and show the message. Any other failure means the connection to the plugin is
// broken; describe() then says how the plugin ended and what its last error
// line was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/plugin.h"
#include "pluginapi/errors.h"
#include "terminal/wire.h"

namespace devhost {

// Wrapped by every refused request, whatever its code (also unknown ones);
// the error reads "E_CONFLICT: <message>".
extern const base::Error ErrRefused;

// How the plugin is started.
struct ClientOptions {
  std::string plugin;    // path of the tirn-terminal binary
  std::string stateDir;  // TIRN_STATE_DIR: history and the shells' home
  // TIRN_TERMINAL_* settings, each NAME and VALUE.
  std::vector<std::pair<std::string, std::string>> settings;
};

class Client {
 public:
  // Starts the plugin with the current environment (less any TIRN_*
  // variable), TIRN_STATE_DIR and the settings, and completes the hello.
  static base::Result<Client> start(const ClientOptions& opts);

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  base::Result<terminal::CreateResult> create(int cols, int rows);
  // The number of bytes the shell accepted.
  base::Result<int64_t> write(const std::string& session, std::string_view bytes);
  // Data holds the output bytes, decoded.
  base::Result<terminal::ReadResult> read(const std::string& session, std::optional<uint64_t> cursor,
                                          int64_t maxBytes);
  base::Result<terminal::AttachResult> attach(const std::string& session, std::optional<uint64_t> cursor);
  base::Status resize(const std::string& session, int cols, int rows);
  base::Status close(const std::string& session);
  base::Result<std::vector<terminal::Info>> list();
  // Newest first; an empty session id means every session.
  base::Result<terminal::HistoryResult> history(const std::string& session, int64_t limit);

  // Asks the plugin to shut down (it closes every session) and reaps it.
  void stop();

  // One line for a person: the refusal as the plugin worded it, or, when
  // the plugin has gone, "the plugin exited (exit status 1): <its last
  // stderr line>".
  std::string describe(const base::Error& err);

 private:
  explicit Client(host::Plugin p) : plugin_(std::move(p)) {}
  // The result text of "terminal.<verb>", or the refusal.
  base::Result<std::string> call(std::string_view verb, std::string params);
  // call, with the result decoded into T.
  template <class T>
  base::Result<T> callFor(std::string_view verb, std::string params);

  host::Plugin plugin_;
};

// How a plugin that failed to start or went away ended, for messages: "exit
// status 3: <last stderr line>" (the line part only when there is one).
std::string pluginEnding(const host::ExitStatus& st, std::string_view stderrText);

}  // namespace devhost
