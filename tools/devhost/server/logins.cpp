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
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "devhost/common/server_wire.h"
#include "devhost/server/server_loop.h"
#include "pluginapi/errors.h"

namespace devhost {

namespace {

// The plugin answers a create as soon as the shell has started; this is
// only a bound for a create it never answers.
constexpr auto kLoginWait = std::chrono::seconds(10);

std::string userHome() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  return "/";
}

// The TIRN_TERMINAL_SHELL of the settings (the last one given), else the
// user's shell from the password database.
std::string userShell(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string given;
  for (const auto& [name, value] : settings)
    if (name == "TIRN_TERMINAL_SHELL") given = std::string(base::trimSpace(value));
  if (!given.empty()) return given;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && pw->pw_shell[0] == '/') return pw->pw_shell;
  return "/bin/sh";
}

}  // namespace

void Server::initLogins() {
  loginHome_ = userHome();
  if (!opts_.pluginHome) loginShell_ = userShell(opts_.settings);
}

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
  pendingLogins_.push_back({c.id(), req, p.SessionID, Clock::now() + kLoginWait});
}

void Server::grantLogin(ClientConn& c, const pluginapi::Request& req, const std::string& session, Mark& m) {
  if (m.shellPID <= 0 || c.peer().pid != m.shellPID)
    return refuse(
        c, req, pluginapi::CodeUnauthorized,
        fmt::format("the login of session {} belongs to its shell, not to process {}", session, c.peer().pid));
  if (m.loginTaken)
    return refuse(c, req, pluginapi::CodeUnauthorized, fmt::format("the login of session {} was taken", session));
  m.loginTaken = true;
  const std::string dir = m.startDir.empty() ? loginHome_ : m.startDir;
  answer(c, req, json::encode(wire::LoginResult{loginHome_, dir, loginShell_, m.env, m.command}));
}

// A session the plugin has just created, by `creator` (nullptr when that
// client has gone meanwhile); a login waiting for it is answered now.
void Server::created(const terminal::CreateResult& a, ClientConn* creator) {
  const bool screen = creator == nullptr || !creator->noScreens;
  marks_.created(a.SessionID, static_cast<int>(a.Cols), static_cast<int>(a.Rows), screen);
  Mark* m = marks_.find(a.SessionID);
  m->shellPID = a.PID;
  if (creator != nullptr) m->startDir = creator->startDir;
  nameSession(*m, creator);
  for (auto it = pendingLogins_.begin(); it != pendingLogins_.end();) {
    ClientConn* asker = it->session == a.SessionID ? findConn(it->conn) : nullptr;
    if (asker == nullptr) {
      ++it;
      continue;
    }
    const PendingLogin p = std::move(*it);
    it = pendingLogins_.erase(it);
    grantLogin(*asker, p.req, p.session, *m);
  }
}

// A login whose session never came is refused; one whose asker has gone
// is dropped.
void Server::expireLogins(Clock::time_point now) {
  for (auto it = pendingLogins_.begin(); it != pendingLogins_.end();) {
    ClientConn* asker = findConn(it->conn);
    if (asker != nullptr && now < it->until) {
      ++it;
      continue;
    }
    if (asker != nullptr)
      refuse(*asker, it->req, pluginapi::CodeNotFound, fmt::format("no session {}", base::quote(it->session)));
    it = pendingLogins_.erase(it);
  }
}

}  // namespace devhost
