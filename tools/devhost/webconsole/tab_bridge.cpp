// The bridge's state moves one way: handshake, hello (attach or create),
// then the poll loop with messages coming in between, until a close is
// queued (closing_) or the socket is gone (gone_). The poll loop is one
// timer: tick() does a round (a piece of input, a read of output) and arms
// the timer again, at once when the round moved data, else with the
// pacer's wait; a message from the tab cuts the wait short (kick).
#include "devhost/webconsole/tab_bridge.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

#include "base/quote.h"

namespace devhost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr int64_t kReadChunk = 65536;
// Input goes to the shell in pieces of at most this size.
constexpr size_t kWriteChunk = 1024;
// A message is read in pieces of at most this size, so that one over the
// limit is refused after little more than the limit has arrived.
constexpr size_t kReadPiece = 65536;

}  // namespace

TabBridge::TabBridge(beast::tcp_stream stream, TabServices& services)
    : ws_(std::move(stream)), services_(services), timer_(ws_.get_executor()) {}

void TabBridge::start(const UpgradeRequest& req) {
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Sizes are checked here, piece by piece, so that the close can say why;
  // Beast's own limit would close with a bare 1009.
  ws_.read_message_max(0);
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->gone();
    auto client = self->services_.connect();
    if (!client) return self->closeWith(close_code::kPluginFailed, client.error().text());
    self->client_.emplace(std::move(*client));
    self->readMessage();
  });
}

// ---------------------------------------------------------------- messages

void TabBridge::readMessage() {
  if (closing_ || gone_ || reading_ || pendingInput_.size() > kMaxPendingInput) return;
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
    if (attached_) return closeWith(close_code::kBadMessage, "hello twice");
    return hello(*h);
  }
  if (std::holds_alternative<TabList>(m)) {
    auto l = client_->list();
    if (!l) {
      failed(l.error());
      return;
    }
    return send(false, sessionsMessage(*l));
  }
  if (!attached_) return closeWith(close_code::kBadMessage, "the first message must be a hello");
  if (const auto* in = std::get_if<TabInput>(&m)) {
    pendingInput_ += in->bytes;
  } else if (const auto* r = std::get_if<TabResize>(&m)) {
    // A refused size (the session has just ended, say) changes nothing.
    if (auto st = client_->resize(session_, r->cols, r->rows); !st && !failed(st.error())) return;
  }
  kick();
}

// Attaches the tab to the session of the hello, or creates one, and puts
// the cursor where the tab's output starts: at the tab's cursor; with
// replay at the oldest byte the session keeps; and where the tab's cursor
// has fallen out of the window, at that oldest byte with a "lost" message.
void TabBridge::hello(const TabHello& h) {
  Client& c = *client_;
  if (h.session.empty()) {
    auto info = c.create(h.cols, h.rows);
    if (!info) {
      if (info.error().is(ErrRefused)) closeWith(close_code::kRefused, info.error().text());
      else failed(info.error());
      return;
    }
    session_ = info->SessionID;
    cursor_ = 0;
    attached_ = true;
    send(false, attachedMessage(session_, cursor_, true));
    return schedule(0);
  }
  auto now = c.attach(h.session, std::nullopt);
  if (!now) {
    if (now.error().is(pluginapi::ErrNotFound)) closeWith(close_code::kNoSession, "no such session: " + h.session);
    else if (now.error().is(ErrRefused)) closeWith(close_code::kRefused, now.error().text());
    else failed(now.error());
    return;
  }
  session_ = h.session;
  attached_ = true;
  // The server's mark, for ls; a session it does not know (yet) only
  // goes without one.
  if (auto shown = c.show(session_); !shown && !failed(shown.error())) return;
  const uint64_t oldest = now->Cursor - static_cast<uint64_t>(now->ReplayBytes);
  std::optional<uint64_t> seen;
  if (h.cursor) seen = std::min(*h.cursor, now->Cursor);
  if (h.replay) cursor_ = oldest;
  else cursor_ = seen ? std::max(*seen, oldest) : now->Cursor;
  send(false, attachedMessage(session_, cursor_, false));
  if (seen && *seen < oldest) send(false, lostMessage(oldest - *seen, oldest));
  if (auto st = c.resize(session_, h.cols, h.rows); !st && !failed(st.error())) return;
  schedule(0);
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

void TabBridge::tick() {
  if (closing_ || gone_ || !attached_) return;
  bool moved = false;
  if (!pendingInput_.empty()) {
    if (!deliverInput()) return;
    moved = true;
    readMessage();
  }
  if (queued_ < kMaxQueuedOutput) {
    const size_t before = queued_;
    if (!pullOutput()) return;
    moved = moved || queued_ != before;
  }
  if (moved) {
    pacer_.busy();
    schedule(0);
  } else {
    schedule(pacer_.idle());
  }
}

// One piece of the pending input to the shell. False when the bridge is
// done (the session ended or the plugin failed).
bool TabBridge::deliverInput() {
  const std::string piece = pendingInput_.substr(0, kWriteChunk);
  pendingInput_.erase(0, piece.size());
  auto w = client_->write(session_, piece);
  if (w) return true;
  if (!w.error().is(ErrRefused)) return failed(w.error());
  if (w.error().is(pluginapi::ErrNotFound)) {
    ended();
    return false;
  }
  // The shell has exited and its last output is on its way: the read that
  // follows brings it and the end.
  if (w.error().is(pluginapi::ErrConflict)) return true;
  // The shell takes no input (its terminal stayed full while the plugin
  // waited): every further piece of a paste would wait as long again, and
  // every tab with it, so the rest is dropped.
  const size_t dropped = pendingInput_.size();
  pendingInput_.clear();
  send(false, noticeMessage(fmt::format("input not delivered: {}{}", w.error().text(),
                                        dropped ? fmt::format(" ({} more bytes dropped)", dropped) : "")));
  readMessage();
  return true;
}

// One read from the tab's cursor. False when the bridge is done.
bool TabBridge::pullOutput() {
  auto r = client_->read(session_, cursor_, kReadChunk);
  if (!r) {
    if (r.error().is(pluginapi::ErrNotFound)) {
      ended();
      return false;
    }
    if (r.error().is(pluginapi::ErrConflict)) return realign();
    return failed(r.error());
  }
  if (!r->Data.empty()) send(true, outputMessage(cursor_, r->Data.bytes));
  cursor_ = r->Cursor;
  if (r->EOF_) {
    ended();
    return false;
  }
  return true;
}

// The tab's cursor has fallen out of the replay window (another reader of
// the session went on while this tab's socket was full): go on from the
// oldest byte kept and say how much was lost. A conflict with the cursor
// still inside the window means the session has closed.
bool TabBridge::realign() {
  auto now = client_->attach(session_, std::nullopt);
  if (!now) {
    if (now.error().is(ErrRefused)) {
      ended();
      return false;
    }
    return failed(now.error());
  }
  const uint64_t oldest = now->Cursor - static_cast<uint64_t>(now->ReplayBytes);
  if (oldest <= cursor_) {
    ended();
    return false;
  }
  send(false, lostMessage(oldest - cursor_, oldest));
  cursor_ = oldest;
  return true;
}

// A call that failed: a refusal is the session's affair and the bridge
// goes on (true); anything else means the plugin or the server is gone.
bool TabBridge::failed(const base::Error& err) {
  if (err.is(ErrRefused)) return true;
  closeWith(close_code::kPluginFailed, "the plugin failed: " + client_->describe(err));
  return false;
}

// The session's output has ended: the tab is told, and the session is
// closed so that it leaves the list (another tab on it ends too).
void TabBridge::ended() {
  send(false, exitMessage());
  (void)client_->close(session_);
  closeWith(close_code::kSessionEnded, "session ended");
}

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
void TabBridge::hangUp() { client_.reset(); }

}  // namespace devhost
