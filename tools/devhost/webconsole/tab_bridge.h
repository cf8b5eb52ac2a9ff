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
// timed out are the same for both. A round posts a read that the server
// holds until output comes (devhost.read); the asio thread waits for the
// connection to become readable (answerWait_) and then runs the round that
// takes the answer, shows it and posts the next, so output reaches the tab
// as it comes. Input goes in rounds of its own meanwhile (the read's
// answer, should it come during one, is kept by the client), and a round
// that delivered input waits a moment for its echo. Each tab reads with
// its own cursor, so two tabs on one session each get the whole stream
// from what the server keeps, and the one that fell behind all of it is
// told how much was lost. Only a session the server does not follow,
// whose reads it answers at once, is polled, paced as a polling loop is
// (pacing.h).
//
// Flow control both ways. Output waits in a queue for the socket; while
// more than kMaxQueuedOutput bytes wait (a slow browser), the bridge stops
// reading the session, and the shell is held back by its full terminal
// rather than the bridge's memory growing. While the follower holds as
// much input as it takes, the bridge reads no more messages from the tab.
//
// The calls never run on the console's asio thread: each round of them (a
// piece of input, a read of output, the hello, a list) runs on the tab's
// own thread (tab_calls.h) while the asio thread goes on serving every
// tab; what the round learnt comes back as messages to send. So a slow
// answer of the server delays only its own tab. Messages that come during
// a round wait in the bridge (typed input up to the follower's bound) for
// the next one. An exception from a round or a handler is logged and ends
// the tab it came from, and no other. Handlers hold the bridge alive, and
// it ends when its socket does. A failure that is not the session's (the
// plugin or the server gone) closes the tab with 1011; the server, when it
// ends, tells the web command why.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/log.h"
#include "devhost/client/client.h"
#include "devhost/client/pacing.h"
#include "devhost/client/session_follower.h"
#include "devhost/webconsole/console_stream.h"
#include "devhost/webconsole/tab_calls.h"
#include "devhost/webconsole/web_protocol.h"

namespace devhost {

using WebSocket = boost::beast::websocket::stream<ConsoleStream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// What every tab's bridge shares.
struct TabServices {
  // A new connection to the server, for one tab; called on the tab's thread.
  std::function<base::Result<Client>()> connect;
  // A one-time URL of this console, for a tab that asks for another tab;
  // from any thread.
  std::function<base::Result<std::string>()> newLink;
  // The tabs' threads, stopped together when the console's loop ends.
  std::shared_ptr<TabThreads> threads = std::make_shared<TabThreads>();
  // Where a tab's fault is told (the server's log).
  base::Logger log{base::Level::Info, 2};
};

class TabBridge : public std::enable_shared_from_this<TabBridge> {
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
  struct Closing {
    uint16_t code = close_code::kPluginFailed;
    std::string reason;
  };
  // One round of calls: what it is to do, taken from the bridge when it
  // starts, and what it learnt, for the bridge when it is done.
  struct Round {
    std::optional<TabHello> hello;
    std::vector<std::string> end;  // sessions to end, as kill does
    bool list = false;
    std::optional<std::pair<int, int>> resize;
    std::string typed;
    bool pull = false;  // read output: the socket's queue has room

    std::vector<Outgoing> out;
    std::optional<Closing> close;
    bool ended = false;      // the session's output has ended
    bool full = false;       // the session limit refused the hello's new session
    bool moved = false;      // input went
    size_t output = 0;       // the bytes of output that came
    bool following = false;  // the tab is on its session
    bool takesInput = true;  // the follower takes more input
    bool waiting = false;    // a read waits at the server for output
  };

  // On the asio thread.
  void readMessage();
  void onRead(boost::beast::error_code ec);
  void handle(const TabMessage& m);
  bool wantsRound() const;
  void schedule(int ms);
  void kick();
  void awaitAnswer();
  void tick();
  void finished(Round& r, const std::string& thrown);
  template <class F>
  void guarded(F&& handler);
  void fault(std::string_view where, std::string_view what);

  // On the tab's thread, during a round.
  // The steps of a round take the client and the follower that play has
  // made, rather than reading the optional members again.
  void play(Round& r);
  bool greet(Round& r, Client& c, const TabHello& h);
  void tellSize(Round& r, Client& c, const SessionFollower& f);
  bool endSessions(Round& r, Client& c);
  void refused(Round& r, const std::string& why);
  bool going(Round& r, Client& c, const SessionFollower& s, Follow f);
  bool pull(Round& r, Client& c, SessionFollower& f, FollowerView& view, bool typed);
  bool failed(Round& r, Client& c, const base::Error& err);

  // Sending and closing, on the asio thread.
  void send(bool binary, std::string data);
  void flush();
  void closeWith(uint16_t code, std::string_view reason);
  void gone();
  void hangUp();

  WebSocket ws_;
  TabServices& services_;
  std::shared_ptr<void> place_;  // held for the bridge's life
  // Used by the rounds only (and let go by hangUp() between them).
  std::optional<Client> client_;
  std::optional<SessionFollower> follower_;         // once the hello has put the tab on a session
  std::pair<int64_t, int64_t> toldSize_;            // the session size the tab was told (the tab's thread)
  std::chrono::steady_clock::time_point postedAt_;  // of the read posted last (the tab's thread)
  // Declared after what the rounds use: its thread ends first.
  TabCalls calls_;
  boost::asio::steady_timer timer_;
  // The client's connection, watched for the answer to the posted read
  // (through a copy of its descriptor), on the asio thread.
  int answerFd_ = -1;
  std::optional<boost::asio::posix::stream_descriptor> answerWait_;
  bool awaiting_ = false;
  boost::beast::flat_buffer inbox_;
  std::deque<Outgoing> outbox_;
  size_t queued_ = 0;  // bytes in outbox_
  std::optional<boost::beast::websocket::close_reason> closeAfter_;

  // What the next round is to do.
  std::optional<TabHello> hello_;
  std::vector<std::string> endWanted_;
  bool listWanted_ = false;
  std::optional<std::pair<int, int>> resizeTo_;
  std::string typed_;

  bool helloSeen_ = false;
  bool following_ = false;  // a round has put the tab on its session
  bool takesInput_ = true;  // as the follower said after the last round
  Pacer pacer_;

  bool reading_ = false;
  bool writing_ = false;
  bool closing_ = false;  // a close is on its way: no more reads or rounds
  bool gone_ = false;     // the socket has failed or closed
};

}  // namespace devhost
