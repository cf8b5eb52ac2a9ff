// An attach's redraw in parts. A screen is always drawn whole, and a large
// one in true colour draws to tens of MiB, more than one frame carries: the
// redraw is drawn once, at the attach, and cut into parts of
// wire::kRedrawPartBytes. The attach answers the first; the client asks for
// the others in order (devhost.redraw_part), from the copy the server holds
// for it, so that every part belongs to the same drawing, whatever the
// session printed since. Each client holds one such copy at most, until
// its last part is asked, its next attach, its detach or its leaving; all
// of them together stay within wire::kMaxHeldRedraws, the oldest dropped
// first (their clients attach again).
#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "devhost/common/server_wire.h"
#include "devhost/server/server_loop.h"
#include "pluginapi/errors.h"

namespace devhost {

namespace {

int64_t partsOf(size_t bytes) {
  return static_cast<int64_t>(std::max<size_t>(1, (bytes + wire::kRedrawPartBytes - 1) / wire::kRedrawPartBytes));
}

std::string_view part(std::string_view redraw, int64_t n) {
  return redraw.substr(std::min(redraw.size(), static_cast<size_t>(n) * wire::kRedrawPartBytes),
                       wire::kRedrawPartBytes);
}

// When the copy `c` holds was drawn.
ClientConn::Clock::time_point oldestSince(const ClientConn& c) {
  return c.heldRedraw ? c.heldRedraw->since : ClientConn::Clock::time_point::max();
}

}  // namespace

// The first part goes into `r`; the rest is held for `c`.
void Server::answerRedraw(ClientConn& c, const std::string& session, std::string redraw, wire::AttachResult& r) {
  const int64_t parts = partsOf(redraw.size());
  if (parts == 1) {
    r.Redraw = json::Base64{std::move(redraw)};
    return;
  }
  makeRoomToHold(redraw.size());
  r.Redraw = json::Base64{std::string(part(redraw, 0))};
  r.RedrawParts = parts;
  c.heldRedraw = ClientConn::HeldRedraw{session, std::move(redraw), parts, 1, Clock::now()};
}

// Drops the oldest copies held until `bytes` more fit.
void Server::makeRoomToHold(size_t bytes) {
  for (;;) {
    size_t held = 0;
    ClientConn* oldest = nullptr;
    for (auto& [id, c] : conns_) {
      const auto& h = c.heldRedraw;
      if (!h) continue;
      held += h->bytes.size();
      if (oldest == nullptr || h->since < oldestSince(*oldest)) oldest = &c;
    }
    if (oldest == nullptr || held + bytes <= wire::kMaxHeldRedraws) return;
    log_.info("redraw dropped before its client asked for all of it", {{"client", std::to_string(oldest->id())}});
    oldest->heldRedraw.reset();
  }
}

void Server::serveRedrawPart(ClientConn& c, const pluginapi::Request& req) {
  wire::RedrawPartParams p;
  if (!decodeParams(c, req, p)) return;
  auto& held = c.heldRedraw;
  if (!held || held->session != p.SessionID)
    return refuse(
        c, req, pluginapi::CodeConflict,
        fmt::format("no redraw of session {} is held for this client: attach again", base::quote(p.SessionID)));
  if (p.Part != held->next)
    return refuse(c, req, pluginapi::CodeInvalid,
                  fmt::format("redraw part {}: the next one is {} of {}", p.Part, held->next, held->parts));
  answer(c, req, json::encode(wire::RedrawPartResult{json::Base64{std::string(part(held->bytes, p.Part))}}));
  if (++held->next == held->parts) held.reset();
}

}  // namespace devhost
