// The session manager: the one entry point of the method layer. It owns
// every open session and the command history store, validates each request
// in a fixed order, enforces the session limit, looks sessions up by id for
// their owner, stamps activity, closes idle sessions, records written input
// and shuts everything down at the end.
//
// Locking: `mu` guards `sessions` and is held across a whole creation
// (sweep, id, device, shell start, insertion) so the limit holds exactly.
// Under it only a session's state lock is ever taken (activity times,
// descriptions). Closing sessions (kills and grace waits) and every history
// call happen after `mu` is released, so the history lock never nests inside
// it and a slow close never blocks other lookups for longer than it must.
//
// The idle sweep runs before every lookup: a session whose owner made no
// request for longer than IdleTimeout is removed, reported as not found,
// and closed at the end of the same call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "terminal/history.h"
#include "terminal/pty_linux.h"
#include "terminal/session.h"
#include "terminal/types.h"

namespace terminal {

class Manager {
 public:
  // A ready manager with normalised options and an empty history store; it
  // touches no file and starts no process.
  static std::unique_ptr<Manager> New(Options opts);

  base::Result<Info> Create(const Context& ctx, std::string_view clientID, std::string_view shell, int64_t cols,
                            int64_t rows);
  // max 0 or less means ReadChunk; capped at 1 MiB.
  base::Result<OutputChunk> Read(const Context& ctx, std::string_view clientID, std::string_view sessionID,
                                 std::optional<uint64_t> cursor, int64_t max);
  // No bytes: 0 at once, nothing looked up. More than 1 MiB: refused.
  WriteOutcome Write(const Context& ctx, std::string_view clientID, std::string_view sessionID,
                     std::string_view data);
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
  terminal::History* History() { return history.get(); }

  // ------------------------------------------------------------ internal
  std::mutex mu;
  Options opts;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;
  std::unique_ptr<terminal::History> history;
  std::function<base::Time()> now;
  std::function<base::Result<PTYPair>()> open;
  std::function<base::Result<std::string>()> ids;

  using Expired = std::vector<std::shared_ptr<Session>>;
  // The session for its owner, stamped active; sweeps first.
  base::Result<std::shared_ptr<Session>> session(std::string_view clientID, std::string_view sessionID);
  // Removes the sessions idle longer than IdleTimeout; `mu` held.
  Expired sweepLocked();
  // Closes what a sweep removed and, when it removed any, flushes the history.
  void finishSweep(const Expired& expired);
  // Hangs every session of the list up, then closes each; they share one
  // hang-up grace.
  static void closeSessions(const Expired& list);
  void flushHistory();
};

}  // namespace terminal
