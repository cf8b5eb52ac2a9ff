// What people say of a session beside the plugin's record: its name,
// unique in the server, by which attach, kill and rename find it; a title
// for ls and the page; the environment its creator passes on
// (common/creator_env.h); and the command it runs under the login shell
// in place of an interactive one. A client says them before its create,
// and the session takes them as the plugin's answer comes (created()). A
// name said ahead is held for that client: another client's next_session
// or rename with it is refused until the create is answered or the client
// leaves.
#include <fmt/format.h>

#include "base/quote.h"
#include "devhost/cli/session_name.h"
#include "devhost/common/creator_env.h"
#include "devhost/common/server_wire.h"
#include "devhost/server/server_loop.h"
#include "pluginapi/errors.h"

namespace devhost {

namespace {

// A title is shown on one line of ls and in the page's picker.
constexpr size_t kMaxTitle = 200;

}  // namespace

void Server::serveStartEnv(ClientConn& c, const pluginapi::Request& req) {
  wire::StartEnvParams p;
  if (!decodeParams(c, req, p)) return;
  c.startEnv = onlyPassed(std::move(p.Env));
  answer(c, req, "{}");
}

void Server::serveNextSession(ClientConn& c, const pluginapi::Request& req) {
  wire::NextSessionParams p;
  if (!decodeParams(c, req, p)) return;
  if (!p.Name.empty() && nameRefused(c, req, p.Name, nullptr)) return;
  if (p.Title.size() > kMaxTitle)
    return refuse(c, req, pluginapi::CodeInvalid, fmt::format("a title is at most {} bytes", kMaxTitle));
  c.nextSession = std::move(p);
  answer(c, req, "{}");
}

void Server::serveRename(ClientConn& c, const pluginapi::Request& req) {
  wire::RenameParams p;
  if (!decodeParams(c, req, p)) return;
  Mark* m = marks_.find(p.SessionID);
  if (m == nullptr)
    return refuse(c, req, pluginapi::CodeNotFound, fmt::format("no session {}", base::quote(p.SessionID)));
  if (nameRefused(c, req, p.Name, m)) return;
  m->name = p.Name;
  answer(c, req, "{}");
}

// Refuses `req` when `name` is bad, or taken by another session than
// `self` or held by another client than `c`.
bool Server::nameRefused(ClientConn& c, const pluginapi::Request& req, const std::string& name, const Mark* self) {
  if (auto st = checkSessionName(name); !st) {
    refuse(c, req, pluginapi::CodeInvalid, st.error().text());
    return true;
  }
  const Mark* owner = marks_.named(name);
  bool held = false;
  for (const auto& [id, other] : conns_)
    if (id != c.id() && !other.gone() && other.nextSession.Name == name) held = true;
  if ((owner == nullptr || owner == self) && !held) return false;
  refuse(c, req, pluginapi::CodeConflict,
         owner != nullptr && owner->number > 0
             ? fmt::format("the name {} is taken by session {}", base::quote(name), owner->number)
             : fmt::format("the name {} is taken", base::quote(name)));
  return true;
}

// The session `m` that `creator` (nullptr when gone) has just created
// takes what it said ahead. A name another session took meanwhile (a
// rename racing the create) is dropped rather than given twice.
void Server::nameSession(Mark& m, ClientConn* creator) {
  if (creator == nullptr) return;
  wire::NextSessionParams next = std::exchange(creator->nextSession, {});
  if (!next.Name.empty() && marks_.named(next.Name) == nullptr) m.name = std::move(next.Name);
  m.title = std::move(next.Title);
  m.command = std::move(next.Command);
  m.env = creator->startEnv;
}

}  // namespace devhost
