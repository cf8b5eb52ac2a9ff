// Each session's size, by its latest client (sizes.h keeps the rule). A
// client's resize of the session it shows only tells the server its own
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
  if (!json::decode(req.Params.text, p) || c.session.empty() || p.SessionID != c.session) return false;
  const Mark* m = marks_.find(c.session);
  if (m == nullptr || m->ended || !m->screen) return false;
  if (!sizes_.told(c.id(), {p.Cols, p.Rows})) return false;
  fitSession(c.session);
  answer(c, req, json::encode(terminal::ResizeResult{m->screen->cols(), m->screen->rows()}));
  return true;
}

// Only a client that told its size can be the latest; typing makes it so,
// and the session needs a resize only when it has another size: no look
// over every client on every key.
void Server::activeIn(ClientConn& c, const std::string& session) {
  if (session.empty() || c.session != session) return;
  sizes_.active(c.id(), Clock::now());
  const auto size = sizes_.sizeOf(c.id());
  if (!size) return;
  const Mark* m = marks_.find(session);
  if (m != nullptr && m->screen && m->screen->cols() == size->cols && m->screen->rows() == size->rows) return;
  fitSession(session);
}

// Gives `session` the size of its latest client, when that differs from
// the size it has.
void Server::fitSession(const std::string& session) {
  Mark* m = marks_.find(session);
  const auto size = sizes_.of(session);
  if (m == nullptr || m->ended || !m->screen || !size) return;
  if (m->screen->cols() == size->cols && m->screen->rows() == size->rows) return;
  const terminal::ResizeParams p{.SessionID = session, .Cols = size->cols, .Rows = size->rows};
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
