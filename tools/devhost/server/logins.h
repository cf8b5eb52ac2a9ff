// The shells' logins. Unless the server runs with --plugin-home, the
// plugin starts the login helper (login/login.h) as every session's shell;
// the helper asks here for the user's home, the directory the session's
// creator asked for and the login shell, changes to the directory and
// becomes that shell. The plugin itself keeps its private home: the helper
// sets the real one.
//
// The helper is the session's first process, so its process id is the
// shell's pid in the plugin's answer to the create; the server gives a
// session's login only to that process (SO_PEERCRED) and only once. The
// helper may ask before the server has read that answer (the plugin starts
// the shell before it answers): such a request waits, for a few seconds,
// until the answer comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devhost/cli/options.h"
#include "devhost/common/server_wire.h"
#include "devhost/server/marks.h"
#include "pluginapi/envelope.h"

namespace devhost {

class Logins {
 public:
  using Clock = std::chrono::steady_clock;

  // The user's home, and the shell the logins become: --set
  // TIRN_TERMINAL_SHELL, else the user's from the password database;
  // none with --plugin-home.
  explicit Logins(const Options& opts);

  // The login shell; empty with --plugin-home.
  const std::string& shell() const { return shell_; }

  // The login of `session` (its mark `m`) for process `pid`: granted once,
  // to the session's shell alone (m.loginTaken), else refused with the
  // reason (E_UNAUTHORIZED).
  base::Result<wire::LoginResult> grant(int64_t pid, const std::string& session, Mark& m) const;

  // A login asked for before the plugin's answer to the create has come.
  struct Waiting {
    uint64_t conn = 0;
    pluginapi::Request req;
    std::string session;
    Clock::time_point until;
  };
  // `req` of client `conn` waits for `session`, a few seconds at most.
  void wait(uint64_t conn, pluginapi::Request req, std::string session);
  // The logins that wait for `session`, taken out.
  std::vector<Waiting> takeFor(const std::string& session);
  // The logins whose time has run out, taken out, of the clients still
  // `connected`; those of clients that have gone are dropped.
  std::vector<Waiting> takeExpired(Clock::time_point now, const std::function<bool(uint64_t)>& connected);

 private:
  std::string home_;
  std::string shell_;
  std::vector<Waiting> waiting_;
};

}  // namespace devhost
