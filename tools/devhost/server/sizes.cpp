// The size of a session: that of the client that showed it and was active
// most recently (it attached or typed), as tmux's "window-size latest".
// A client's resize of the session it shows only tells the server its own
// size; the plugin gets the session's by that rule, and so does the model
// at once, so that a redraw drawn next has that size. When the size
// changes, every client that shows the session hears of it
// ("devhost.size"), so that it can say what part of the session it shows.
#include <fmt/format.h>

#include "devhost/common/server_wire.h"
#include "devhost/server/server_loop.h"
#include "terminal/wire.h"

namespace devhost {

// A resize of the session the client shows, with a size the plugin would
// take: the client's size is noted, the session fitted, and the client
// answered here with the session's size. Any other goes to the plugin,
// which judges it (false).
bool Server::takeResize(ClientConn& c, const pluginapi::Request& req) {
  terminal::ResizeParams p;
  if (!json::decode(req.Params.text, p) || c.session.empty() || p.SessionID != c.session || p.Cols < 1 || p.Rows < 1 ||
      p.Cols > 1000 || p.Rows > 1000)
    return false;
  const Mark* m = marks_.find(c.session);
  if (m == nullptr || m->ended || !m->screen) return false;
  c.cols = p.Cols;
  c.rows = p.Rows;
  fitSession(c.session);
  answer(c, req, json::encode(terminal::ResizeResult{m->screen->cols(), m->screen->rows()}));
  return true;
}

// Only a client that told its size can be the latest; typing makes it so,
// and the session needs a resize only when it has another size: no look
// over every client on every key.
void Server::activeIn(ClientConn& c, const std::string& session) {
  if (session.empty() || c.session != session) return;
  c.active = Clock::now();
  if (c.cols == 0) return;
  const Mark* m = marks_.find(session);
  if (m != nullptr && m->screen && m->screen->cols() == c.cols && m->screen->rows() == c.rows) return;
  fitSession(session);
}

const ClientConn* Server::latestOf(const std::string& session) const {
  const ClientConn* latest = nullptr;
  for (const auto& [id, c] : conns_)
    if (!c.gone() && c.session == session && c.cols > 0 && (latest == nullptr || c.active > latest->active))
      latest = &c;
  return latest;
}

// Gives `session` the size of its latest client, when that differs from
// the size it has.
void Server::fitSession(const std::string& session) {
  if (session.empty()) return;
  Mark* m = marks_.find(session);
  const ClientConn* latest = latestOf(session);
  if (m == nullptr || m->ended || !m->screen || latest == nullptr) return;
  if (m->screen->cols() == latest->cols && m->screen->rows() == latest->rows) return;
  const terminal::ResizeParams p{.SessionID = session, .Cols = latest->cols, .Rows = latest->rows};
  m->screen->resize(static_cast<int>(p.Cols), static_cast<int>(p.Rows));
  queue_.push(JobKind::Resize, session, fmt::format("{}resize", wire::kPluginPrefix), json::encode(p));
  pluginapi::Event ev;
  ev.Event = std::string(wire::kSizeEvent);
  ev.Data = json::Raw{json::encode(wire::SizeData{session, p.Cols, p.Rows})};
  const std::string notice = json::encode(ev);
  for (auto& [id, c] : conns_)
    if (!c.gone() && c.session == session) send(c, notice);
}

}  // namespace devhost
