// What the server does with the plugin's answers: a forwarded request's
// goes back to its client under the client's own id, and every answer
// brings the marks in line. The answers are read as the plugin wrote them,
// with the wire schema's records (terminal/wire.h).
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
      if (job.rode) followRider(job);
      else follow(job, resp);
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
    case JobKind::Check:
      checkQueued_ = false;
      if (!resp.Error) followList(resp);
      if (conns_.empty() && marks_.live() == 0) tryEnd();
      return;
  }
}

// Brings the marks in line with a forwarded request's answer.
void Server::follow(const Job& job, const pluginapi::Response& resp) {
  const std::string_view verb = std::string_view(job.req.Method).substr(wire::kPluginPrefix.size());
  carriedCursor_.reset();
  if (resp.Error) {
    if (notFound(resp) && !job.session.empty()) forget(job.session);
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
  } else if (verb == "read") {
    terminal::ReadResult a;
    if (!json::decode(resp.Result.text, a)) return;
    Mark* m = marks_.find(job.session);
    if (m == nullptr) return;
    if (a.EOF_) m->ended = true;
    marks_.output(*m, a.Cursor - a.Data.bytes.size(), a.Data.bytes);
    carriedCursor_ = a.Cursor;
    if (ClientConn* c = findConn(job.conn); c && c->session == job.session) c->shown = a.Cursor;
  } else if (verb == "resize") {
    terminal::ResizeResult a;
    Mark* m = marks_.find(job.session);
    if (m == nullptr || !m->screen || !json::decode(resp.Result.text, a)) return;
    m->screen->resize(static_cast<int>(a.Cols), static_cast<int>(a.Rows));
  } else if (verb == "close") {
    forget(job.session);
  }
}

// A read that shared its carrier's answer: the marks have followed that
// answer already; only how far this client's reads reached is its own.
void Server::followRider(const Job& job) {
  if (!carriedCursor_) return;
  if (ClientConn* c = findConn(job.conn); c && c->session == job.session) c->shown = carriedCursor_;
}

void Server::followDrain(const std::string& session, const pluginapi::Response& resp) {
  Mark* m = marks_.find(session);
  if (m == nullptr) return;
  m->draining = false;
  if (resp.Error) {
    if (notFound(resp)) forget(session);
    return;
  }
  terminal::ReadResult a;
  if (!json::decode(resp.Result.text, a)) return;
  if (a.EOF_) m->ended = true;
  marks_.output(*m, a.Cursor - a.Data.bytes.size(), a.Data.bytes);
  // A full chunk: more is waiting, read on at once.
  if (a.Bytes >= kDrainChunk) m->nextDrain = Clock::now();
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
  marks_.forget(session);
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
  c.shown.reset();
}

// `c` shows no session; the cursor it reached stays with the session.
void Server::hide(ClientConn& c) {
  if (c.session.empty()) return;
  if (Mark* m = marks_.find(c.session)) {
    if (c.shown) m->resume = c.shown;
    m->detachedAt = base::now();
  }
  const std::string left = std::exchange(c.session, {});
  c.shown.reset();
  // The size moves to the next most recent client at once.
  fitSession(left);
}

int64_t Server::shownBy(const std::string& session) const {
  int64_t n = 0;
  for (const auto& [id, c] : conns_)
    if (!c.gone() && c.session == session) ++n;
  return n;
}

}  // namespace devhost
