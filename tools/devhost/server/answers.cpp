// What the server does with the plugin's answers: a forwarded request's
// goes back to its client under the client's own id, and every answer
// brings the marks in line. The answers are read as the plugin wrote them,
// with the wire schema's records (terminal/wire.h); an attach of a session
// the server follows says what the server keeps of its output, from which
// the client's reads are served, rather than the plugin's window.
#include <utility>

#include <fmt/format.h>

#include "devhost/common/connection_fault.h"
#include "devhost/common/server_wire.h"
#include "devhost/server/plugin_link.h"
#include "devhost/server/server_loop.h"
#include "pluginapi/errors.h"
#include "terminal/wire.h"

namespace devhost {

namespace {

bool notFound(const pluginapi::Response& resp) { return resp.Error && resp.Error->Code == pluginapi::CodeNotFound; }

}  // namespace

void Server::takeAnswers() {
  auto done = queue_.receive();
  if (!done) return pluginFailed(done.error());
  for (auto& [job, resp] : *done) complete(job, std::move(resp));
}

void Server::complete(const Job& job, pluginapi::Response resp) {
  switch (job.kind) {
    case JobKind::Forward: {
      follow(job, resp);
      ClientConn* c = findConn(job.conn);
      if (c == nullptr) return;
      resp.ID = job.clientID;
      send(*c, json::encode(resp));
      return;
    }
    case JobKind::Drain: followDrain(job.session, resp); return;
    case JobKind::Resize:
      if (notFound(resp)) forget(job.session);
      return;
    case JobKind::Record: keepRecord(job.session, resp); return;
    case JobKind::Close: return;
    case JobKind::Check:
      checkQueued_ = false;
      if (!resp.Error) followList(resp);
      if (conns_.empty() && marks_.live() == 0) tryEnd();
      return;
  }
}

// Brings the marks in line with a forwarded request's answer.
void Server::follow(const Job& job, pluginapi::Response& resp) {
  const std::string_view verb = std::string_view(job.req.Method).substr(wire::kPluginPrefix.size());
  if (resp.Error) {
    // A session the server closed itself stays for the clients that show it.
    const Mark* m = job.session.empty() ? nullptr : marks_.find(job.session);
    if (notFound(resp) && m != nullptr && !m->closed) forget(job.session);
    // A refused create frees the name its client held for it.
    if (ClientConn* c = verb == "create" ? findConn(job.conn) : nullptr) c->nextSession = {};
    return;
  }
  if (verb == "create") {
    terminal::CreateResult a;
    if (!json::decode(resp.Result.text, a) || a.SessionID.empty()) return;
    ClientConn* c = findConn(job.conn);
    created(a, c);
    // The client that creates a session shows it.
    if (c != nullptr) show(*c, a.SessionID);
  } else if (verb == "write") {
    if (Mark* m = marks_.find(job.session)) m->lastInput = base::now();
    inputCame(job.session);
  } else if (verb == "read") {
    // A session the server does not follow: its client reads it.
    terminal::ReadResult a;
    if (!json::decode(resp.Result.text, a)) return;
    Mark* m = marks_.find(job.session);
    if (m == nullptr) return;
    fed(job.session, *m, a);
    if (ClientConn* c = findConn(job.conn); c && c->session == job.session) c->shown = a.Cursor;
  } else if (verb == "attach") {
    keptAttach(job, resp);
  } else if (verb == "list") {
    listClosed(resp);
  } else if (verb == "resize") {
    terminal::ResizeResult a;
    Mark* m = marks_.find(job.session);
    if (m == nullptr || !m->screen || !json::decode(resp.Result.text, a)) return;
    m->screen->resize(static_cast<int>(a.Cols), static_cast<int>(a.Rows));
  } else if (verb == "close") {
    forget(job.session);
  }
}

// The attach of a session the server follows: its present and what can be
// read again are the server's, where the client's reads are served from.
void Server::keptAttach(const Job& job, pluginapi::Response& resp) {
  const Mark* m = marks_.find(job.session);
  if (m == nullptr || !m->followed) return;
  terminal::AttachResult a;
  if (!json::decode(resp.Result.text, a)) return;
  a.Cursor = m->out.end();
  a.ReplayBytes = static_cast<int64_t>(m->out.size());
  a.EOF_ = m->ended;
  resp.Result = json::Raw{json::encode(a)};
}

// The server's own list, of every client's sessions.
void Server::followList(const pluginapi::Response& resp) {
  terminal::ListResult a;
  if (!json::decode(resp.Result.text, a)) return;
  for (const auto& id : marks_.follow(a)) forget(id);
}

void Server::pluginFailed(const base::Error& err) {
  if (ending_) return;
  std::optional<std::string> ended = pluginExitText(plugin_);
  // The log keeps the full text, the plugin's wording included.
  std::string reason = ended ? *ended : "the connection to the plugin failed: " + connectionFault(err);
  log_.error("plugin failed", {{"error", err.text()}});
  plugin_.kill();
  pluginGone_ = true;
  end(std::move(reason), 1);
}

// ---------------------------------------------------------------- marks

void Server::forget(const std::string& session) {
  endReads(session);
  marks_.forget(session);
  trimSoon();
  for (auto& [id, c] : conns_) {
    if (c.session != session) continue;
    c.session.clear();
    c.shown.reset();
  }
}

// `c` shows `session` from now on, and no other.
void Server::show(ClientConn& c, const std::string& session) {
  hide(c);
  c.session = session;
  sizes_.show(c.id(), session);
  c.shown.reset();
  // Until its first read it counts as having seen what came so far, so
  // that the server's reads wait for it from the start (feed.cpp).
  c.readAt = Clock::now();
  const Mark* m = marks_.find(session);
  c.shownFrom = m != nullptr ? m->out.end() : 0;
}

// `c` shows no session; the cursor it reached stays with the session.
void Server::hide(ClientConn& c) {
  c.heldRedraw.reset();
  if (c.session.empty()) return;
  if (Mark* m = marks_.find(c.session)) {
    if (c.shown) m->resume = c.shown;
    m->detachedAt = base::now();
  }
  const std::string left = std::exchange(c.session, {});
  sizes_.show(c.id(), {});
  const std::optional<uint64_t> reached = std::exchange(c.shown, std::nullopt);
  // The size moves to the next most recent client at once.
  fitSession(left);
  if (shownBy(left) == 0) keepForAbsent(left, reached);
  forgetClosed(left);
}

// The last client that showed `session` has left it, having read up to
// `reached`. Whoever comes next is drawn from the screen, or, for a tab back
// from a short loss, replays what it missed: the output from where its
// reads stopped, and kKeptForAbsent bytes before the present, as the
// plugin's own window kept, are all that may still be asked for. The rest
// of what was kept goes, so that an idle detached session costs its screen
// and little more; new output is kept up to the bound again.
void Server::keepForAbsent(const std::string& session, std::optional<uint64_t> reached) {
  Mark* m = marks_.find(session);
  if (m == nullptr || !m->followed) return;
  const uint64_t unread = reached && *reached <= m->out.end() ? m->out.end() - *reached : 0;
  const size_t before = m->out.capacity();
  m->out.keepNewest(std::max<size_t>(kKeptForAbsent, static_cast<size_t>(unread)));
  if (m->out.capacity() < before) trimSoon();
}

int64_t Server::shownBy(const std::string& session) const {
  int64_t n = 0;
  for (const auto& [id, c] : conns_)
    if (!c.gone() && c.session == session) ++n;
  return n;
}

}  // namespace devhost
