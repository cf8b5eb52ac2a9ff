// The session manager: the one entry point of the method layer. It owns
// every open session and the command history store, validates each request
// in a fixed order, enforces the session limit, looks sessions up by id for
// their owner, stamps activity, closes idle sessions, records written input
// and shuts everything down at the end.
//
// Locking: `mu_` guards `sessions_` and is held across a whole creation
// (sweep, id, device, shell start, insertion) so the limit holds exactly.
// Under it only a session's state lock is ever taken (activity times,
// descriptions). Closing sessions (kills and grace waits) and every history
// call happen after `mu_` is released, so the history lock never nests
// inside it and a slow close never blocks other lookups for longer than it
// must.
//
// The clock, the pseudo-terminal opener and the id source arrive in one
// ManagerDeps record at construction; the clock also stamps the history
// store's writes. Production takes the defaults, tests pass fakes.
//
// The idle sweep runs before every lookup: a session whose owner made no
// request for longer than IdleTimeout is removed, reported as not found,
// and closed at the end of the same call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "terminal/history.h"
#include "terminal/pty_linux.h"
#include "terminal/session.h"
#include "terminal/types.h"

namespace terminal {

// What the manager reaches the world through; every use goes through these.
struct ManagerDeps {
  std::function<base::Time()> now = base::now;
  std::function<base::Result<PTYPair>()> open = [] { return openPTY(); };
  std::function<base::Result<std::string>()> ids = [] { return newSessionID(); };
};

class Manager {
  struct Token {};

 public:
  // A ready manager with normalised options and an empty history store; it
  // touches no file and starts no process.
  static std::unique_ptr<Manager> New(Options opts, ManagerDeps deps = {});
  // Through New only; the token keeps it that way.
  Manager(Token, Options opts, ManagerDeps deps);

  base::Result<Info> Create(const Context& ctx, std::string_view clientID, std::string_view shell, int64_t cols,
                            int64_t rows);
  // max 0 or less means ReadChunk; capped at 1 MiB.
  base::Result<OutputChunk> Read(const Context& ctx, std::string_view clientID, std::string_view sessionID,
                                 std::optional<uint64_t> cursor, int64_t max);
  // No bytes: 0 at once, nothing looked up. More than 1 MiB: refused.
  WriteOutcome Write(const Context& ctx, std::string_view clientID, std::string_view sessionID, std::string_view data);
  base::Status Resize(const Context& ctx, std::string_view clientID, std::string_view sessionID, int64_t cols,
                      int64_t rows);
  // A given cursor is only validated against the replay window.
  base::Result<AttachInfo> Attach(const Context& ctx, std::string_view clientID, std::string_view sessionID,
                                  std::optional<uint64_t> cursor);
  base::Status Close(const Context& ctx, std::string_view clientID, std::string_view sessionID);
  // The sessions of one client (of all clients for a blank id), ordered by
  // creation time text, then session id.
  std::vector<Info> List(std::string_view clientID);
  // Closes every session, then flushes the history; harmless to repeat.
  void CloseAll();
  // The history store, always present; disabled when history is off.
  terminal::History& History() { return *history_; }

 private:
  using Expired = std::vector<std::shared_ptr<Session>>;
  // The session for its owner, stamped active; sweeps first.
  base::Result<std::shared_ptr<Session>> session(std::string_view clientID, std::string_view sessionID);
  // Removes the sessions idle longer than IdleTimeout; `mu_` held.
  Expired sweepLocked() REQUIRES(mu_);
  // Closes what a sweep removed and, when it removed any, flushes the
  // history; `mu_` released.
  void finishSweep(const Expired& expired) EXCLUDES(mu_);
  // Hangs every session of the list up, then closes each and tells the
  // history store it is closed; they share one hang-up grace.
  void closeSessions(const Expired& list) EXCLUDES(mu_);
  void flushHistory();

  const ManagerDeps deps_;
  const Options opts_;
  const std::unique_ptr<terminal::History> history_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_ GUARDED_BY(mu_);
};

}  // namespace terminal
