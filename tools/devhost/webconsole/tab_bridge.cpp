// The bridge's state moves one way: handshake, hello (attach or create),
// then the poll loop with messages coming in between, until a close is
// queued (closing_) or the socket is gone (gone_). The poll loop is one
// timer: tick() does a round (a piece of input, a read of output) and arms
// the timer again, at once when the round moved data, else with the
// pacer's wait; a message from the tab cuts the wait short (kick).
#include "devhost/webconsole/tab_bridge.h"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

#include "base/quote.h"
#include "devhost/webconsole/web_access.h"

namespace devhost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// A message is read in pieces of at most this size, so that one over the
// limit is refused after little more than the limit has arrived.
constexpr size_t kReadPiece = 65536;

}  // namespace

TabBridge::TabBridge(ConsoleStream stream, TabServices& services)
    : ws_(std::move(stream)), services_(services), timer_(ws_.get_executor()) {}

void TabBridge::start(const UpgradeRequest& req, std::optional<std::string> secret, std::shared_ptr<void> place) {
  place_ = std::move(place);
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::sec_websocket_protocol,
            beast::string_view(kConsoleProtocol.data(), kConsoleProtocol.size()));
  }));
  // Sizes are checked here, piece by piece, so that the close can say why;
  // Beast's own limit would close with a bare 1009.
  ws_.read_message_max(0);
  ws_.async_accept(req, [self = shared_from_this(), secret = std::move(secret)](beast::error_code ec) {
    if (ec) return self->gone();
    if (secret) self->send(false, secretMessage(*secret));
    auto client = self->services_.connect();
    if (!client) return self->closeWith(close_code::kPluginFailed, client.error().text());
    self->client_.emplace(std::move(*client));
    self->readMessage();
  });
}

// ---------------------------------------------------------------- messages

void TabBridge::readMessage() {
  if (closing_ || gone_ || reading_ || (follower_ && !follower_->takesInput())) return;
  reading_ = true;
  ws_.async_read_some(inbox_, kReadPiece, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->reading_ = false;
    self->onRead(ec);
  });
}

void TabBridge::onRead(beast::error_code ec) {
  if (ec) return gone();
  if (closing_) return;
  if (inbox_.size() > kMaxTabMessage)
    return closeWith(close_code::kTooBig, fmt::format("message over {} bytes", kMaxTabMessage));
  if (!ws_.is_message_done()) return readMessage();
  if (ws_.got_binary())
    return closeWith(close_code::kBinaryRefused, "binary messages are not accepted: send JSON text");
  const std::string text = beast::buffers_to_string(inbox_.data());
  inbox_.consume(inbox_.size());
  auto m = parseTabMessage(text);
  if (!m) return closeWith(m.error().code, m.error().reason);
  handle(*m);
  readMessage();
}

void TabBridge::handle(const TabMessage& m) {
  if (const auto* h = std::get_if<TabHello>(&m)) {
    if (follower_) return closeWith(close_code::kBadMessage, "hello twice");
    return hello(*h);
  }
  if (std::holds_alternative<TabList>(m)) return sendSessions();
  if (std::holds_alternative<TabLink>(m)) {
    auto url = services_.newLink();
    return send(false, url ? linkMessage(*url) : noticeMessage("no link for a new tab: " + url.error().text()));
  }
  if (const auto* e = std::get_if<TabEnd>(&m)) return end(e->session);
  if (!follower_) return closeWith(close_code::kBadMessage, "the first message must be a hello");
  if (const auto* in = std::get_if<TabInput>(&m)) {
    follower_->queueInput(in->bytes);
  } else if (const auto* r = std::get_if<TabResize>(&m)) {
    if (!going(follower_->resize(r->cols, r->rows))) return;
  }
  kick();
}

// Attaches the tab to the session of the hello, or creates one; the
// follower puts the cursor where the tab's output starts (the tab's cursor,
// or with replay the oldest byte the session keeps, with a "lost" message
// where the tab's cursor has fallen out of the window).
void TabBridge::hello(const TabHello& h) {
  Client& c = *client_;
  if (h.session.empty()) {
    auto info = c.create(h.cols, h.rows);
    if (!info) {
      // At the limit the tab stays, to end a session and ask again.
      if (info.error().is(pluginapi::ErrRateLimit)) send(false, fullMessage(c.describe(info.error())));
      else if (info.error().is(ErrRefused) && !info.error().is(ErrUnknownMethod))
        closeWith(close_code::kRefused, info.error().text());
      else failed(info.error());
      return;
    }
    follower_.emplace(c, info->SessionID);
    toldSize_ = {h.cols, h.rows};
    send(false, attachedMessage(info->SessionID, 0, true, 0));
    attached_ = true;
    return schedule(0);
  }
  follower_.emplace(c, h.session);
  const Follow began =
      follower_->start(h.cursor, h.replay ? Begin::Redraw : Begin::SeenElseRedraw, *this, h.cols, h.rows);
  if (began == Follow::Ended) return closeWith(close_code::kNoSession, "no such session: " + h.session);
  if (began == Follow::Refused) return closeWith(close_code::kRefused, follower_->error().text());
  if (!going(began)) return;
  send(false, attachedMessage(h.session, follower_->cursor(), false, follower_->present()));
  attached_ = true;
  if (!heldRedraw_.empty()) send(false, std::exchange(heldRedraw_, {}));
  if (!heldLost_.empty()) send(false, std::exchange(heldLost_, {}));
  toldSize_ = {h.cols, h.rows};
  tellSize();
  schedule(0);
}

void TabBridge::sendSessions() {
  auto l = client_->list();
  if (!l) {
    failed(l.error());
    return;
  }
  send(false, sessionsMessage(*l));
}

// Ends `session` as kill does. The tab's own session then ends as any
// other ending does, by its output's end.
void TabBridge::end(const std::string& session) {
  if (auto st = client_->close(session); !st) {
    if (!failed(st.error())) return;
    notice(client_->describe(st.error()));
  }
  sendSessions();
}

// ---------------------------------------------------------------- polling

void TabBridge::schedule(int ms) {
  timer_.expires_after(std::chrono::milliseconds(ms));
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    // Cancelled by kick() to run now, or by the close to stop.
    if (ec && !self->kicked_) return;
    self->kicked_ = false;
    self->tick();
  });
}

void TabBridge::kick() {
  pacer_.busy();
  kicked_ = true;
  timer_.cancel();
}

// One round: a piece of the pending input to the shell, then a read of
// output while the socket's queue has room.
void TabBridge::tick() {
  if (closing_ || gone_ || !follower_) return;
  bool moved = false;
  if (follower_->hasInput()) {
    if (!going(follower_->deliverInput(*this))) return;
    moved = true;
    readMessage();
  }
  if (queued_ < kMaxQueuedOutput && !going(follower_->pullOutput(*this, moved))) return;
  tellSize();
  if (moved) {
    pacer_.busy();
    schedule(0);
  } else {
    schedule(pacer_.idle());
  }
}

bool TabBridge::going(Follow f) {
  switch (f) {
    case Follow::Going: return true;
    case Follow::Ended: ended(); return false;
    default:
      closeWith(close_code::kPluginFailed, "the plugin failed: " + client_->describe(follower_->error()));
      return false;
  }
}

// A call that failed: a refusal is the session's affair and the bridge
// goes on (true); anything else means the plugin or the server is gone.
bool TabBridge::failed(const base::Error& err) {
  if (err.is(ErrRefused) && !err.is(ErrUnknownMethod)) return true;
  closeWith(close_code::kPluginFailed, "the plugin failed: " + client_->describe(err));
  return false;
}

// The session's size, as the server last said, when it changed.
void TabBridge::tellSize() {
  const wire::SizeData& z = client_->sessionSize();
  if (z.Cols == 0 || z.SessionID != follower_->session() || std::pair{z.Cols, z.Rows} == toldSize_) return;
  toldSize_ = {z.Cols, z.Rows};
  send(false, sizeMessage(z.Cols, z.Rows));
}

// The session's output has ended: the tab is told, and the session is
// closed so that it leaves the list (another tab on it ends too).
void TabBridge::ended() {
  send(false, exitMessage());
  (void)client_->close(follower_->session());
  closeWith(close_code::kSessionEnded, "session ended");
}

bool TabBridge::output(uint64_t at, std::string_view bytes) {
  send(true, outputMessage(at, bytes));
  return true;
}

// A redraw comes during the hello, and goes after "attached".
bool TabBridge::redraw(std::string_view bytes) {
  heldRedraw_ = redrawMessage(bytes);
  return true;
}

// What was lost before the tab was attached is said after "attached".
void TabBridge::lost(uint64_t bytes, uint64_t oldest, uint64_t /*kept*/) {
  if (attached_) send(false, lostMessage(bytes, oldest));
  else heldLost_ = lostMessage(bytes, oldest);
}

void TabBridge::notice(std::string_view text) { send(false, noticeMessage(text)); }

// ---------------------------------------------------------------- sending

void TabBridge::send(bool binary, std::string data) {
  if (closing_ || gone_) return;
  queued_ += data.size();
  outbox_.push_back({binary, std::move(data)});
  flush();
}

void TabBridge::flush() {
  if (writing_ || gone_) return;
  if (outbox_.empty()) {
    if (!closeAfter_) return;
    writing_ = true;
    ws_.async_close(*closeAfter_, [self = shared_from_this()](beast::error_code) {
      self->writing_ = false;
      self->gone();
    });
    closeAfter_.reset();
    return;
  }
  writing_ = true;
  ws_.binary(outbox_.front().binary);
  ws_.async_write(asio::buffer(outbox_.front().data), [self = shared_from_this()](beast::error_code ec, size_t) {
    self->writing_ = false;
    self->queued_ -= self->outbox_.front().data.size();
    self->outbox_.pop_front();
    if (ec) return self->gone();
    self->flush();
    // Room again after a full queue: read output at once.
    if (!self->closing_ && self->queued_ < kMaxQueuedOutput) self->kick();
  });
}

// Sends what is queued, then the close frame. The code and reason are all
// the tab learns of a fault; nothing else is affected.
void TabBridge::closeWith(uint16_t code, std::string_view reason) {
  if (closing_ || gone_) return;
  closing_ = true;
  timer_.cancel();
  hangUp();
  closeAfter_ = websocket::close_reason(static_cast<websocket::close_code>(code), closeReason(reason));
  flush();
}

void TabBridge::gone() {
  gone_ = true;
  closing_ = true;
  timer_.cancel();
  hangUp();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

// Once closing, the bridge calls nothing more: the server sees the tab
// leave now, not when the browser has read the close.
void TabBridge::hangUp() {
  follower_.reset();  // it refers to the client
  client_.reset();
}

}  // namespace devhost
