// The subcommands that look after the server's sessions without showing
// one: ls, kill, rename, kill-server and new -d; and the choice of a
// session by number, name or id that attach shares.
//
// None of them starts a server: with none running, ls says there are no
// sessions and the others fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "devhost/cli/options.h"
#include "devhost/client/client.h"

namespace devhost {

// A session as people see it: the plugin's record, the number the server
// gave it (server/marks.h), and what else the server knows of it.
struct ListedSession {
  terminal::Info info;
  int64_t number = 0;  // 0: the server had no mark for it (it ended meanwhile)
  std::optional<wire::SessionRecord> mark;
};

// The plugin's sessions in its order (oldest first), with their numbers.
base::Result<std::vector<ListedSession>> listSessions(Client& c);

enum class Pick {
  MostRecentlyLeft,  // no target: the session a client left last, else the newest
  Required,          // no target is an error
};

// The session `target` names: its id, its number as ls shows it, or its
// name.
base::Result<terminal::Info> pickSession(Client& c, const std::string& target, Pick how);

// "ls": one line per session, oldest first:
//   N  ID                  NAME  SIZE    IDLE   STATE     TITLE
//   1  t-0123456789abcdef  work  100x30  2m05s  attached  vim notes.txt
// IDLE counts from the last input written to the session (or its start);
// STATE is "attached" (with the number of clients when more than one),
// "detached", or "ended" once its output has ended.
int runList(const Options& opts);
// "kill N|NAME|ID": closes that session.
int runKill(const Options& opts);
// "rename N|NAME|ID NEWNAME".
int runRename(const Options& opts);
// "new -d": creates a session as `opts` says (its name, title and
// command), prints its number and ends, showing it nowhere.
int runNewDetached(const Options& opts);
// What `opts` says of a new session (new -s, -n, -- COMMAND).
wire::NextSessionParams nextSessionOf(const Options& opts);
// Tells the server what `opts` says of the next session, then creates it
// at `cols` x `rows`. Under --plugin-home, where no login helper runs, a
// command is typed into the shell as "exec COMMAND".
base::Result<terminal::CreateResult> createSession(Client& c, const Options& opts, int cols, int rows);
// "kill-server": stops the server, closing every session.
int runKillServer(const Options& opts);

}  // namespace devhost
