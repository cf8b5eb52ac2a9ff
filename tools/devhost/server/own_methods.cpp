// The server's own methods (server_wire.h), one table: its options, the
// clients, what it knows of each session, the attach and detach marks,
// stop, and a web console for as long as the client that asked stays
// connected. Refusals use the SDK's codes, as the plugin's do.
#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "devhost/common/server_wire.h"
#include "devhost/server/server_loop.h"
#include "pluginapi/errors.h"

namespace devhost {

namespace {

std::string timeText(const base::Time& t) { return base::formatRFC3339(t); }

struct OwnMethod {
  std::string_view name;
  void (Server::*serve)(ClientConn&, const pluginapi::Request&);
};

}  // namespace

void Server::serveOwn(ClientConn& c, const pluginapi::Request& req) {
  static constexpr OwnMethod kOwnMethods[] = {
      {wire::kInfo, &Server::serveInfo},
      {wire::kClients, &Server::serveClients},
      {wire::kSessions, &Server::serveSessions},
      {wire::kAttach, &Server::serveAttach},
      {wire::kDetach, &Server::serveDetach},
      {wire::kStop, &Server::serveStop},
      {wire::kWeb, &Server::serveWeb},
      {wire::kWebLink, &Server::serveWebLink},
      {wire::kStartDir, &Server::serveStartDir},
      {wire::kLogin, &Server::serveLogin},
      {wire::kNoScreens, &Server::serveNoScreens},
      {wire::kRead, &Server::serveWaitRead},
      {wire::kStartEnv, &Server::serveStartEnv},
      {wire::kNextSession, &Server::serveNextSession},
      {wire::kRename, &Server::serveRename},
      {wire::kRedrawPart, &Server::serveRedrawPart},
  };
  for (const auto& m : kOwnMethods)
    if (m.name == req.Method) return (this->*m.serve)(c, req);
  refuseUnknown(c, req);
}

void Server::serveInfo(ClientConn& c, const pluginapi::Request& req) {
  wire::ServerInfo info{::getpid(),           opts_.plugin,     opts_.stateDir, {}, serverLogPath(opts_.stateDir),
                        timeText(startedAt_), opts_.pluginHome, logins_.shell()};
  for (const auto& [name, value] : opts_.settings) info.Settings.push_back(fmt::format("{}={}", name, value));
  answer(c, req, json::encode(info));
}

void Server::serveClients(ClientConn& c, const pluginapi::Request& req) {
  wire::ClientsResult r;
  for (const auto& [id, other] : conns_)
    if (!other.gone())
      r.Clients.push_back({static_cast<int64_t>(id), other.peer().pid, other.session, timeText(other.connectedAt())});
  answer(c, req, json::encode(r));
}

void Server::serveSessions(ClientConn& c, const pluginapi::Request& req) {
  wire::SessionsResult out;
  for (const auto& [id, m] : marks_.inOrder())
    out.Sessions.push_back({id, m->number, shownBy(id), m->resume, m->detachedAt ? timeText(*m->detachedAt) : "",
                            timeText(m->lastInput), m->ended, m->name,
                            !m->title.empty() ? m->title
                            : m->screen       ? m->screen->title()
                                              : ""});
  answer(c, req, json::encode(out));
}

// A redraw shows the screen as the model stands, up to `fed`: the client
// reads on from there, and the plugin replays what came since.
void Server::serveAttach(ClientConn& c, const pluginapi::Request& req) {
  wire::AttachParams p;
  if (!decodeParams(c, req, p)) return;
  const Mark* m = marks_.find(p.SessionID);
  if (m == nullptr)
    return refuse(c, req, pluginapi::CodeNotFound, fmt::format("no session {}", base::quote(p.SessionID)));
  show(c, p.SessionID);
  if (p.Cols > 0 && p.Rows > 0) sizes_.told(c.id(), {std::min(p.Cols, Sizes::kMax), std::min(p.Rows, Sizes::kMax)});
  activeIn(c, p.SessionID);
  wire::AttachResult r{m->resume, std::nullopt, 0, 0, 0};
  if (m->screen) {
    r.Cols = m->screen->cols();
    r.Rows = m->screen->rows();
  }
  if (p.Redraw && m->screen) {
    answerRedraw(c, p.SessionID, m->screen->redraw(static_cast<int>(std::clamp<int64_t>(p.Rows, 0, 1000))), r);
    r.At = m->fed;
  }
  answer(c, req, json::encode(r));
}

void Server::serveNoScreens(ClientConn& c, const pluginapi::Request& req) {
  c.noScreens = true;
  answer(c, req, "{}");
}

void Server::serveDetach(ClientConn& c, const pluginapi::Request& req) {
  hide(c);
  answer(c, req, "{}");
}

void Server::serveStop(ClientConn& c, const pluginapi::Request& req) {
  wire::StopParams p;
  if (!decodeParams(c, req, p)) return;
  const int64_t others = static_cast<int64_t>(conns_.size()) - 1;
  const int64_t live = marks_.live();
  if (p.IfIdle && (live > 0 || others > 0))
    return refuse(c, req, pluginapi::CodeConflict,
                  fmt::format("the server is in use ({} live session{}, {} other client{})", live, live == 1 ? "" : "s",
                              others, others == 1 ? "" : "s"));
  answer(c, req, R"({"stopping":true})");
  end(p.IfIdle ? "the server was restarted with other options" : "the server was stopped (tirn-devhost kill-server)",
      0);
}

// A console for this client, until it disconnects. The link goes into
// the answer and nowhere else: not into the log.
void Server::serveWeb(ClientConn& c, const pluginapi::Request& req) {
  wire::WebParams p;
  if (!decodeParams(c, req, p)) return;
  auto console = consoles_.start(c.id(), p, dir_.socketPath(), c.startDir);
  if (!console) {
    const base::Error& err = console.error();
    const std::string_view code = err.is(ErrConsoleTaken)       ? pluginapi::CodeConflict
                                  : err.is(ErrBadConsoleParams) ? pluginapi::CodeInvalid
                                                                : pluginapi::CodeInternal;
    return refuse(c, req, code, err.text());
  }
  const Console& w = **console;
  auto link = w.newLinkURL();
  if (!link) return refuse(c, req, pluginapi::CodeInternal, link.error().text());
  log_.info("web console started", {{"client", std::to_string(c.id())}, {"origin", w.origin()}});
  const std::string key = link->substr(link->find('#') + 1);
  answer(c, req, json::encode(wire::WebResult{w.origin(), key, w.loopback(), w.listening(), w.tls()}));
}

// A fresh one-time URL of every running console, oldest first.
void Server::serveWebLink(ClientConn& c, const pluginapi::Request& req) {
  if (consoles_.empty())
    return refuse(c, req, pluginapi::CodeNotFound, "no web console is running (tirn-devhost web starts one)");
  auto urls = consoles_.newLinks();
  if (!urls) return refuse(c, req, pluginapi::CodeInternal, urls.error().text());
  answer(c, req, json::encode(wire::WebLinkResult{std::move(*urls)}));
}

void Server::reapConsoles() {
  for (const auto& origin : consoles_.reap()) log_.info("web console stopped", {{"origin", origin}});
}

}  // namespace devhost
