// The server's side of the shells' logins (logins.h): the login helper's
// request answered from the session's mark, or held until the plugin's
// answer to the create makes the session known; the start directory a
// client asks for its sessions.
#include <fmt/format.h>

#include "base/quote.h"
#include "devhost/common/server_wire.h"
#include "devhost/server/server_loop.h"
#include "pluginapi/errors.h"

namespace devhost {

void Server::serveStartDir(ClientConn& c, const pluginapi::Request& req) {
  wire::StartDirParams p;
  if (!decodeParams(c, req, p)) return;
  if (!p.Dir.starts_with('/'))
    return refuse(c, req, pluginapi::CodeInvalid, fmt::format("not an absolute path: {}", base::quote(p.Dir)));
  c.startDir = p.Dir;
  answer(c, req, "{}");
}

void Server::serveLogin(ClientConn& c, const pluginapi::Request& req) {
  wire::LoginParams p;
  if (!decodeParams(c, req, p)) return;
  if (Mark* m = marks_.find(p.SessionID)) return grantLogin(c, req, p.SessionID, *m);
  logins_.wait(c.id(), req, p.SessionID);
}

void Server::grantLogin(ClientConn& c, const pluginapi::Request& req, const std::string& session, Mark& m) {
  auto login = logins_.grant(c.peer().pid, session, m);
  if (!login) return refuse(c, req, pluginapi::CodeUnauthorized, login.error().text());
  answer(c, req, json::encode(*login));
}

// A session the plugin has just created, by `creator` (nullptr when that
// client has gone meanwhile); a login waiting for it is answered now.
void Server::created(const terminal::CreateResult& a, const ClientConn* creator) {
  const bool screen = creator == nullptr || !creator->noScreens;
  marks_.created(a.SessionID, static_cast<int>(a.Cols), static_cast<int>(a.Rows), screen);
  Mark* m = marks_.find(a.SessionID);
  m->shellPID = a.PID;
  if (creator != nullptr) m->startDir = creator->startDir;
  for (const auto& w : logins_.takeFor(a.SessionID))
    if (ClientConn* asker = findConn(w.conn)) grantLogin(*asker, w.req, w.session, *m);
}

// A login whose session never came is refused; one whose asker has gone
// is dropped.
void Server::expireLogins(Clock::time_point now) {
  for (const auto& w : logins_.takeExpired(now, [this](uint64_t conn) { return findConn(conn) != nullptr; }))
    refuse(*findConn(w.conn), w.req, pluginapi::CodeNotFound, fmt::format("no session {}", base::quote(w.session)));
}

}  // namespace devhost
