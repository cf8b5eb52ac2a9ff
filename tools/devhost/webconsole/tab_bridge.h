// One browser tab's bridge: its WebSocket on one side, one terminal
// session on the other, spoken to only through the typed calls of the
// tab's own Client (create, attach, read, write, resize, close, list, and
// the server's attach mark). The messages are those of web_protocol.h.
//
// The tab is a client of the server of its own: the bridge dials the
// server when the tab's socket opens and hangs up as soon as it is done
// with the tab, so the server lists each tab, marks the session it shows
// (ls says "attached (2 clients)" for two tabs on one session), keeps the
// cursor a tab reached when it leaves, and drains no session a tab shows.
//
// The session is followed as the terminal bridge follows one, by the
// client's SessionFollower (session_follower.h): its chunk sizes, its
// error ladder and what becomes of the rest of a paste after a write that
// timed out are the same for both. The bridge polls it, paced as the
// terminal bridge is (pacing.h): at once again while output flows, backing
// off to 100 ms while none comes, and at once after a key or a resize. Each
// tab reads with its own cursor, so two tabs on one session each get the
// whole stream: the one that is behind is served from the session's replay
// window; a tab whose screen is empty (a reload), or whose cursor has
// fallen out of the window, gets a redraw from the server's copy of the
// screen, and the latter is told how much it did not see.
//
// Flow control both ways. Output waits in a queue for the socket; while
// more than kMaxQueuedOutput bytes wait (a slow browser), the bridge stops
// reading the session, and the shell is held back by its full terminal
// rather than the bridge's memory growing. While the follower holds as
// much input as it takes, the bridge reads no more messages from the tab.
//
// Everything runs on the one thread of the console's io_context
// (web_console.h); handlers hold the bridge alive, and it ends when its
// socket does. The calls block that thread until the server answers: the
// server's loop, on another thread, hands them to the plugin one at a time
// with every other client's, so a slow answer holds up every tab of the
// console. A failure that is not the session's (the plugin or the server
// gone) closes the tab with 1011; the server, when it ends, tells the web
// command why.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "devhost/client/client.h"
#include "devhost/client/pacing.h"
#include "devhost/client/session_follower.h"
#include "devhost/webconsole/console_stream.h"
#include "devhost/webconsole/web_protocol.h"

namespace devhost {

using WebSocket = boost::beast::websocket::stream<ConsoleStream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// What every tab's bridge shares.
struct TabServices {
  // A new connection to the server, for one tab.
  std::function<base::Result<Client>()> connect;
  // A one-time URL of this console, for a tab that asks for another tab.
  std::function<base::Result<std::string>()> newLink;
};

class TabBridge : public std::enable_shared_from_this<TabBridge>, private FollowerView {
 public:
  static constexpr size_t kMaxQueuedOutput = 1 << 20;

  TabBridge(ConsoleStream stream, TabServices& services);

  // Completes the WebSocket handshake of `req` (already authorised),
  // connects the tab's client and serves the tab until its socket closes.
  // A `secret` (for a tab that came with a link) is its first message;
  // `place` is the tab's among the console's tabs (connection_caps.h).
  void start(const UpgradeRequest& req, std::optional<std::string> secret, std::shared_ptr<void> place);

 private:
  struct Outgoing {
    bool binary = false;
    std::string data;
  };

  void readMessage();
  void onRead(boost::beast::error_code ec);
  void handle(const TabMessage& m);
  void hello(const TabHello& h);
  void sendSessions();
  void end(const std::string& session);

  // Polling.
  void schedule(int ms);
  void kick();
  void tick();
  // Whether the bridge goes on after its follower's `f`.
  bool going(Follow f);
  bool failed(const base::Error& err);
  void ended();
  void tellSize();

  // What the follower learns, as messages to the tab.
  bool output(uint64_t at, std::string_view bytes) override;
  bool redraw(std::string_view bytes) override;
  void lost(uint64_t bytes, uint64_t oldest, uint64_t kept) override;
  void notice(std::string_view text) override;

  // Sending and closing.
  void send(bool binary, std::string data);
  void flush();
  void closeWith(uint16_t code, std::string_view reason);
  void gone();
  void hangUp();

  WebSocket ws_;
  TabServices& services_;
  std::optional<Client> client_;  // from the handshake until the bridge is done
  std::shared_ptr<void> place_;   // held for the bridge's life
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer inbox_;
  std::deque<Outgoing> outbox_;
  size_t queued_ = 0;  // bytes in outbox_
  std::optional<boost::beast::websocket::close_reason> closeAfter_;

  std::optional<SessionFollower> follower_;  // once the hello has put the tab on a session
  bool attached_ = false;                    // the tab has been told its session
  std::string heldLost_;                     // a "lost" message until then
  std::string heldRedraw_;                   // a "redraw" message until then
  std::pair<int64_t, int64_t> toldSize_;     // the session size the tab was told
  Pacer pacer_;

  bool reading_ = false;
  bool writing_ = false;
  bool kicked_ = false;
  bool closing_ = false;  // a close is on its way: no more reads or polls
  bool gone_ = false;     // the socket has failed or closed
};

}  // namespace devhost
