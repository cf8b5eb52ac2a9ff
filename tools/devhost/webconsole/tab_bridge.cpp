// The bridge's state moves one way: handshake, the first round (which
// dials the server), the hello (attach or create), then rounds of input
// and output with messages coming in between, until a close is queued
// (closing_) or the socket is gone (gone_). The rounds follow one timer:
// tick() hands a round to the tab's thread unless one is on its way, and
// when it is done the timer is armed again, at once when more is wanted,
// else with the pacer's wait (at once after input or output in flow); a
// message from the tab cuts the wait short (kick).
//
// A round touches client_ and follower_ only; the asio thread leaves them
// alone while a round is on its way (calls_.busy()) and lets them go in
// hangUp() only between rounds. A close during a round shuts the round's
// connection down (calls_.abort()), so the server sees the tab leave at
// once and the round ends soon after.
#include "devhost/webconsole/tab_bridge.h"

#include <poll.h>
#include <unistd.h>

#include <exception>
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
// How long a round that delivered input waits for its echo.
constexpr int kEchoWaitMs = 5;

// What the follower learns during a round, as messages to the tab.
struct Gathered : FollowerView {
  struct Message {
    bool binary;
    std::string data;
  };
  bool output(uint64_t at, std::string_view bytes) override {
    out.push_back({true, outputMessage(at, bytes)});
    return true;
  }
  bool redraw(std::string_view bytes) override {
    for (auto& m : redrawMessages(bytes)) out.push_back({false, std::move(m)});
    return true;
  }
  void lost(uint64_t bytes, uint64_t next, uint64_t /*kept*/) override {
    out.push_back({false, lostMessage(bytes, next)});
  }
  void notice(std::string_view text) override { out.push_back({false, noticeMessage(text)}); }
  std::vector<Message> out;
};

}  // namespace

TabBridge::TabBridge(ConsoleStream stream, TabServices& services)
    : ws_(std::move(stream)),
      services_(services),
      calls_(ws_.get_executor(), *services.threads),
      timer_(ws_.get_executor()) {}

void TabBridge::start(const UpgradeRequest& req, std::optional<std::string> secret, std::shared_ptr<void> place) {
  place_ = std::move(place);
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::server, beast::string_view(kServerName.data(), kServerName.size()));
    res.set(beast::http::field::sec_websocket_protocol,
            beast::string_view(kConsoleProtocol.data(), kConsoleProtocol.size()));
  }));
  // Sizes are checked here, piece by piece, so that the close can say why;
  // Beast's own limit would close with a bare 1009.
  ws_.read_message_max(0);
  ws_.async_accept(req, [self = shared_from_this(), secret = std::move(secret)](beast::error_code ec) {
    self->guarded([&] {
      if (ec) return self->gone();
      if (secret) self->send(false, secretMessage(*secret));
      // The first round dials the server; messages wait for it meanwhile.
      self->readMessage();
      self->schedule(0);
    });
  });
}

// ---------------------------------------------------------------- guards

template <class F>
void TabBridge::guarded(F&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    fault("handler", e.what());
  } catch (...) {
    fault("handler", "an exception that is no std::exception");
  }
}

// Only this tab ends: its socket is closed, and with it its client.
void TabBridge::fault(std::string_view where, std::string_view what) {
  services_.log.error("web console: a tab failed", {{"in", std::string(where)}, {"err", std::string(what)}});
  gone();
}

// ---------------------------------------------------------------- messages

void TabBridge::readMessage() {
  if (closing_ || gone_ || reading_) return;
  if (typed_.size() >= SessionFollower::kMaxPendingInput || !takesInput_) return;
  reading_ = true;
  ws_.async_read_some(inbox_, kReadPiece, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->reading_ = false;
    self->guarded([&] { self->onRead(ec); });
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

// A message is noted for the next round.
void TabBridge::handle(const TabMessage& m) {
  if (const auto* h = std::get_if<TabHello>(&m)) {
    if (helloSeen_) return closeWith(close_code::kBadMessage, "hello twice");
    helloSeen_ = true;
    hello_ = *h;
  } else if (std::holds_alternative<TabList>(m)) {
    listWanted_ = true;
  } else if (std::holds_alternative<TabLink>(m)) {
    auto url = services_.newLink();
    return send(false, url ? linkMessage(*url) : noticeMessage("no link for a new tab: " + url.error().text()));
  } else if (const auto* e = std::get_if<TabEnd>(&m)) {
    // Also before the hello, and after the session limit refused one.
    endWanted_.push_back(e->session);
  } else if (!helloSeen_) {
    return closeWith(close_code::kBadMessage, "the first message must be a hello");
  } else if (const auto* in = std::get_if<TabInput>(&m)) {
    typed_ += in->bytes;
  } else if (const auto* r = std::get_if<TabResize>(&m)) {
    resizeTo_ = {r->cols, r->rows};
  }
  kick();
}

bool TabBridge::wantsRound() const {
  return hello_ || !endWanted_.empty() || listWanted_ || resizeTo_ || !typed_.empty();
}

// ---------------------------------------------------------------- rounds

void TabBridge::schedule(int ms) {
  timer_.expires_after(std::chrono::milliseconds(ms));
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    // Cancelled: armed again (kick) or closing.
    if (ec) return;
    self->guarded([&] { self->tick(); });
  });
}

void TabBridge::kick() {
  pacer_.busy();
  schedule(0);
}

// Hands the next round to the tab's thread; while one is on its way, the
// round that ends it asks for the next.
void TabBridge::tick() {
  if (closing_ || gone_ || calls_.busy()) return;
  auto r = std::make_shared<Round>();
  r->hello = std::exchange(hello_, std::nullopt);
  r->end = std::exchange(endWanted_, {});
  r->list = std::exchange(listWanted_, false);
  r->resize = std::exchange(resizeTo_, std::nullopt);
  r->typed = std::exchange(typed_, {});
  r->pull = queued_ < kMaxQueuedOutput;
  calls_.run([this, r] { play(*r); },
             [self = shared_from_this(), r](const std::string& thrown) {
               self->guarded([&] { self->finished(*r, thrown); });
             });
}

void TabBridge::finished(Round& r, const std::string& thrown) {
  if (!thrown.empty()) {
    services_.log.error("web console: a tab failed", {{"in", "call"}, {"err", thrown}});
    closeWith(close_code::kPluginFailed, "the console failed: " + thrown);
    return hangUp();
  }
  // A close while the round was on its way lets go of the client now.
  if (closing_ || gone_) return hangUp();
  for (auto& o : r.out) send(o.binary, std::move(o.data));
  if (r.ended) send(false, exitMessage());
  if (r.close) return closeWith(r.close->code, r.close->reason);
  // The tab stays, to end a session and say hello again.
  if (r.full) helloSeen_ = false;
  following_ = following_ || r.following;
  takesInput_ = r.takesInput;
  readMessage();
  // Input the follower still holds goes now: waiting for the posted read
  // would hold each piece of a paste, and a refusal's notice, for as long
  // as the server holds a read of a quiet session.
  if (wantsRound() || r.inputLeft) {
    pacer_.busy();
    schedule(0);
  } else if (r.waiting) {
    awaitAnswer();
  } else if (following_ || r.moved) {
    schedule(pacer_.after(r.moved, r.output));
  }
}

// The next round once the connection has something: the posted read's
// answer, most likely. Not while the socket's queue is full: the answer
// waits for room (flush() kicks a round then).
void TabBridge::awaitAnswer() {
  // Between rounds: the client is the asio thread's to look at.
  if (answerFd_ < 0 && client_) answerFd_ = client_->fd();
  if (awaiting_ || answerFd_ < 0 || queued_ >= kMaxQueuedOutput) return;
  if (!answerWait_) answerWait_.emplace(ws_.get_executor(), ::dup(answerFd_));
  awaiting_ = true;
  answerWait_->async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->awaiting_ = false;
    if (ec) return;
    self->guarded([&] { self->schedule(0); });
  });
}

// ---------------------------------------------------------------- on the tab's thread

// One round: the server dialled the first time, then what the tab asked
// for (a list, the hello, a size), then a piece of the pending input to
// the shell and a read of output while the socket's queue has room.
void TabBridge::play(Round& r) {
  if (!client_) {
    auto client = services_.connect();
    if (!client) {
      r.close = Closing{close_code::kPluginFailed, client.error().text()};
      return;
    }
    calls_.watch(client_.emplace(std::move(*client)).fd());
  }
  Client& c = *client_;
  if (!r.end.empty() && !endSessions(r, c)) return;
  if (r.list || !r.end.empty()) {
    auto l = c.list();
    if (!l && !failed(r, c, l.error())) return;
    // Asked after the list, whose answer brings the server's marks in line.
    auto marks = l ? c.sessions() : base::Result<std::vector<wire::SessionRecord>>();
    if (l) r.out.push_back({false, sessionsMessage(*l, marks ? *marks : std::vector<wire::SessionRecord>())});
  }
  if (r.hello && !greet(r, c, *r.hello)) return;
  if (!follower_) return;
  SessionFollower& f = *follower_;
  r.following = true;
  f.queueInput(r.typed);
  if (r.resize && !going(r, c, f, f.resize(r.resize->first, r.resize->second))) return;
  Gathered view;
  bool moved = false;
  bool ok = true;
  if (f.hasInput()) {
    ok = going(r, c, f, f.deliverInput(view));
    moved = true;
  }
  // The round ends here either way; a close going() set is in r.close.
  if (ok && r.pull) ok = pull(r, c, f, view, moved);
  for (auto& m : view.out) r.out.push_back({m.binary, std::move(m.data)});
  tellSize(r, c, f);
  r.moved = moved;
  r.output = r.pull ? f.lastOutput() : 0;
  r.takesInput = f.takesInput();
  r.waiting = ok && f.outputPosted();
  r.inputLeft = ok && f.hasInput();
}

// Takes the posted read's answer when it is here, and posts the next; a
// read answered at once with nothing (a session the server does not
// follow) is asked again after the pacer's wait instead. After input the
// round waits a moment for its echo, which saves the echo a round of its
// own on the way to the tab.
bool TabBridge::pull(Round& r, Client& c, SessionFollower& f, FollowerView& view, bool typed) {
  using Clock = std::chrono::steady_clock;
  if (f.outputPosted()) {
    if (!f.outputReady() && typed) {
      pollfd p{c.fd(), POLLIN, 0};
      (void)::poll(&p, 1, kEchoWaitMs);
    }
    if (!f.outputReady()) return true;
    if (!going(r, c, f, f.takeOutput(view))) return false;
    if (f.lastOutput() == 0 && Clock::now() - postedAt_ < std::chrono::milliseconds(SessionFollower::kWaitMs / 2))
      return true;
  }
  postedAt_ = Clock::now();
  return going(r, c, f, f.postOutput());
}

// Attaches the tab to the session of the hello, or creates one; the
// follower puts the cursor where the tab's output starts: the tab's cursor
// while the replay window holds it, else after a redraw from the server's
// screen (always for a tab whose screen is empty), with a "lost" message
// after it where the tab's cursor had fallen out of the window.
bool TabBridge::greet(Round& r, Client& c, const TabHello& h) {
  if (h.session.empty()) {
    auto info = c.create(h.cols, h.rows);
    if (!info) {
      if (info.error().is(pluginapi::ErrRateLimit)) {
        r.out.push_back({false, fullMessage(c.describe(info.error()))});
        r.full = true;
      } else if (info.error().is(ErrRefused) && !info.error().is(ErrUnknownMethod)) {
        refused(r, c.describe(info.error()));
      } else {
        failed(r, c, info.error());
      }
      return false;
    }
    follower_.emplace(c, info->SessionID);
    toldSize_ = {h.cols, h.rows};
    r.out.push_back({false, attachedMessage(info->SessionID, 0, true, 0)});
    return true;
  }
  SessionFollower& f = follower_.emplace(c, h.session);
  Gathered before;
  const Follow began = f.start(h.cursor, h.replay ? Begin::Redraw : Begin::SeenElseRedraw, before, h.cols, h.rows);
  if (began == Follow::Ended) {
    r.close = Closing{close_code::kNoSession, "no such session: " + h.session};
    return false;
  }
  if (began == Follow::Refused) {
    refused(r, c.describe(f.error()));
    return false;
  }
  if (!going(r, c, f, began)) return false;
  // The redraw and what was lost come after "attached".
  r.out.push_back({false, attachedMessage(h.session, f.cursor(), false, f.present())});
  for (auto& m : before.out) r.out.push_back({m.binary, std::move(m.data)});
  toldSize_ = {h.cols, h.rows};
  return true;
}

// The session's size, as the server last said, when it changed.
void TabBridge::tellSize(Round& r, Client& c, const SessionFollower& f) {
  const wire::SizeData& z = c.sessionSize();
  if (z.Cols == 0 || z.SessionID != f.session() || std::pair{z.Cols, z.Rows} == toldSize_) return;
  toldSize_ = {z.Cols, z.Rows};
  r.out.push_back({false, sizeMessage(z.Cols, z.Rows)});
}

// Ends the sessions the tab asked to end, as kill does; the list follows.
// A tab whose own session this was ends as any other ending does, by its
// output's end. A refusal (no such session) is told and the round goes on.
bool TabBridge::endSessions(Round& r, Client& c) {
  for (const auto& session : r.end) {
    auto st = c.close(session);
    if (st) continue;
    if (!failed(r, c, st.error())) return false;
    r.out.push_back({false, noticeMessage(c.describe(st.error()))});
  }
  return true;
}

// The plugin refused the hello: the close says why, and so does a notice
// before it when the reason is longer than a close frame holds.
void TabBridge::refused(Round& r, const std::string& why) {
  const std::string reason = closeReason(why);
  if (reason != why) r.out.push_back({false, noticeMessage(why)});
  r.close = Closing{close_code::kRefused, reason};
}

// Whether the round goes on after its follower's `f`. At the session's end
// the session is closed so that it leaves the list (another tab on it ends
// too), and the tab is told after the output the round gathered.
bool TabBridge::going(Round& r, Client& c, const SessionFollower& s, Follow f) {
  switch (f) {
    case Follow::Going: return true;
    case Follow::Ended:
      (void)c.close(s.session());
      r.ended = true;
      r.close = Closing{close_code::kSessionEnded, "session ended"};
      return false;
    default: r.close = Closing{close_code::kPluginFailed, "the plugin failed: " + c.describe(s.error())}; return false;
  }
}

// A call that failed: a refusal is the session's affair and the round goes
// on (true); anything else means the plugin or the server is gone.
bool TabBridge::failed(Round& r, Client& c, const base::Error& err) {
  if (err.is(ErrRefused) && !err.is(ErrUnknownMethod)) return true;
  r.close = Closing{close_code::kPluginFailed, "the plugin failed: " + c.describe(err)};
  return false;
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
      self->guarded([&] { self->gone(); });
    });
    closeAfter_.reset();
    return;
  }
  writing_ = true;
  ws_.binary(outbox_.front().binary);
  ws_.async_write(asio::buffer(outbox_.front().data), [self = shared_from_this()](beast::error_code ec, size_t) {
    self->writing_ = false;
    self->guarded([&] {
      self->queued_ -= self->outbox_.front().data.size();
      self->outbox_.pop_front();
      if (ec) return self->gone();
      self->flush();
      // Room again after a full queue: read output at once.
      if (!self->closing_ && self->queued_ < kMaxQueuedOutput) self->kick();
    });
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
// leave now, not when the browser has read the close. A round on its way
// still uses the client: its connection is shut down, which ends the
// round at once, and the round's end lets the client go.
void TabBridge::hangUp() {
  if (answerWait_) {
    beast::error_code ignored;
    answerWait_->close(ignored);
    answerWait_.reset();
  }
  answerFd_ = -1;
  if (calls_.busy()) return calls_.abort();
  calls_.watch(-1);
  follower_.reset();  // it refers to the client
  client_.reset();
}

}  // namespace devhost
