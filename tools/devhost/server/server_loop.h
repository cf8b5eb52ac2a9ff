// The server's state and its jobs, one file per job (server.h says what
// the server does):
//   loop.cpp         the poll loop, the tick, and the ending
//   clients.cpp      accepting clients, reading their requests, routing
//                    them, and answering (one client's I/O: client_conn.h)
//   answers.cpp      the plugin's answers: back to the client, and the
//                    marks kept in line with them (marks.h)
//   feed.cpp         the server's one reader of each session: its output
//                    into the screen and the kept output (output_ring.h)
//   served_reads.cpp the clients' reads, answered from the kept output,
//                    and the reads that wait for more
//   own_methods.cpp  the server's own methods (server_wire.h), web
//                    consoles included (consoles.h)
//   redraw_parts.cpp an attach's redraw, in parts when it is larger than
//                    one answer may be, and the parts held for clients
//   session_logins.cpp the start directories and the logins of the shells
//                    (logins.h, login/login.h)
//   session_sizes.cpp  each session's size, by its latest client (sizes.h)
//   session_names.cpp  names, titles, the creators' environments and the
//                    commands that sessions start with
//   daemon.cpp       start-up: the background, signals, the first word
// The requests for the plugin wait in a fair queue, one lane per client
// and one for the server's own jobs, and are pipelined to the plugin
// (plugin_queue.h, fair_queue.h). Each session's output is read by the
// server alone, at full speed whether or not anyone shows it, and every
// client is served from what the server keeps: a client's reads never
// reach the plugin, so no client can take output from under another. The
// loop waits with epoll (poller.h) and looks only at the clients that had
// news.
//
// Every input is bounded: a client with kMaxQueued requests or
// kMaxQueuedBytes waiting, with whole frames received that wait for room
// among those (held), or with more than ClientConn::kPauseUnread bytes of
// answers unread, is not read further until they drain: its socket fills
// and holds it back, and it is never dropped for it. A frame must complete
// within the frame limit (deadlines.h) of being found incomplete; and all
// partial frames together stay within kMaxPartialBytes, the clients
// holding the most dropped beyond it. A client that leaves takes its
// waiting requests with it.
//
// Everything runs on one thread, the loop, except the socket calls of a
// turn's clients, which it shares out among a few threads and waits for
// (io_pool.h): each client's recv and send on one of them, what the
// calls bring routed on the loop afterwards. Each web console has a thread
// of its own, whose tabs are clients of this loop through its socket like
// any other, so the loop never waits for a console's thread while it
// serves (a tab may be waiting for the loop), only at its end, once it has
// hung up on every client.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "devhost/cli/options.h"
#include "devhost/common/accept_backoff.h"
#include "devhost/common/deadlines.h"
#include "devhost/common/server_dir.h"
#include "devhost/common/server_wire.h"
#include "devhost/server/client_conn.h"
#include "devhost/server/consoles.h"
#include "devhost/server/io_pool.h"
#include "devhost/server/log_repeats.h"
#include "devhost/server/logins.h"
#include "devhost/server/marks.h"
#include "devhost/server/plugin_queue.h"
#include "devhost/server/poller.h"
#include "devhost/server/sizes.h"
#include "host/listener.h"
#include "host/plugin.h"
#include "pluginapi/envelope.h"
#include "pluginapi/errors.h"
#include "terminal/wire.h"

namespace devhost {

class Server {
 public:
  // `consoles`: how to start the console a client asks for (devhost.web).
  Server(const Options& opts, ServerDir dir, host::Listener listener, host::Plugin plugin, base::UniqueFd signals,
         ConsoleStart consoles);

  // Serves until the server ends; returns the exit status of the process.
  int run();

 private:
  using Clock = std::chrono::steady_clock;
  // The most one read of the server's takes of a session it follows, and
  // of one whose client reads it itself and has left it (a drain).
  static constexpr int64_t kFollowChunk = 1 << 20;
  static constexpr int64_t kDrainChunk = 65536;
  // What a session nobody shows keeps of its output beyond what the last
  // client to leave it had not read (answers.cpp).
  static constexpr size_t kKeptForAbsent = 65536;
  // A client's requests waiting for the plugin, at most, and their bytes
  // (a few large writes weigh as much as many small requests).
  static constexpr size_t kMaxQueued = 64;
  static constexpr size_t kMaxQueuedBytes = 4u << 20;
  // All clients' partial frames together, at most.
  static constexpr size_t kMaxPartialBytes = 32u << 20;
  struct Ending {
    std::string reason;
    int status = 0;
  };

  // The scrollback each session's screen keeps: TIRN_DEVHOST_SCROLLBACK
  // (SessionMarks::kNoScreens for "off").
  static int scrollbackLines(const Options& opts);
  // The output kept per session: TIRN_DEVHOST_BUFFER.
  static size_t bufferBytes(const Options& opts);

  // ---- loop.cpp
  void pollOnce();
  void watchAll();
  void takeEvents(std::span<const epoll_event> events);
  void flushAnswers();
  void tick();
  void checkFrames(Clock::time_point now);
  void checkDirectory(Clock::time_point now);
  void trimSoon();
  void takeSignal();
  void end(std::string reason, int status);
  void tryEnd();
  // The ending is set once and never changes; finish reads it as given.
  int finish(const Ending& ending);
  void flushAll();

  // ---- clients.cpp
  void acceptAll();
  void reap();
  void routeWhileRoom(ClientConn& c);
  void routeHeld();
  void touch(ClientConn& c);
  void touch(uint64_t id);
  bool paused(const ClientConn& c) const;
  bool roomToQueue(const ClientConn& c) const;
  bool roomForAnswers(uint64_t owner);
  void boundPartials();
  void route(ClientConn& c, const std::string& payload);
  void send(ClientConn& c, std::string_view payload);
  void answer(ClientConn& c, const pluginapi::Request& req, std::string result);
  void refuse(ClientConn& c, const pluginapi::Request& req, std::string_view code, std::string message);
  void refuseUnknown(ClientConn& c, const pluginapi::Request& req);
  ClientConn* findConn(uint64_t id);

  // ---- answers.cpp
  void takeAnswers();
  void complete(const Job& job, pluginapi::Response resp);
  void follow(const Job& job, pluginapi::Response& resp);
  void keptAttach(const Job& job, pluginapi::Response& resp);
  void followList(const pluginapi::Response& resp);
  void pluginFailed(const base::Error& err);
  void forget(const std::string& session);
  void show(ClientConn& c, const std::string& session);
  void hide(ClientConn& c);
  void keepForAbsent(const std::string& session, std::optional<uint64_t> reached);
  int64_t shownBy(const std::string& session) const;

  // ---- feed.cpp
  void queueDrains(Clock::time_point now);
  void readOn(const std::string& session, Mark& m);
  static int64_t followChunk(const Mark& m);
  bool holdsBack(const std::string& session, const Mark& m, Clock::time_point now) const;
  void readIfReleased(const std::string& session);
  void followDrain(const std::string& session, const pluginapi::Response& resp);
  void fed(const std::string& session, Mark& m, const terminal::ReadResult& a);
  void inputCame(const std::string& session);
  void closeEnded(const std::string& session, Mark& m);
  void keepRecord(const std::string& session, const pluginapi::Response& resp);
  void listClosed(pluginapi::Response& resp);
  void forgetClosed(const std::string& session);
  bool takeClosed(ClientConn& c, const pluginapi::Request& req, const std::string& session, std::string_view verb);

  // ---- served_reads.cpp
  bool serveRead(ClientConn& c, const pluginapi::Request& req, const wire::ReadWaitParams& p);
  void serveWaitRead(ClientConn& c, const pluginapi::Request& req);
  void answerRead(ClientConn& c, const pluginapi::Request& req, const std::string& session, const Mark& m,
                  uint64_t from, size_t max);
  void wakeReads(const std::string& session);
  void expireReads(Clock::time_point now);
  void endReads(const std::string& session);
  void dropReads(uint64_t conn);

  // ---- session_sizes.cpp
  bool takeResize(ClientConn& c, const pluginapi::Request& req);
  void activeIn(ClientConn& c, const std::string& session);
  void fitSession(const std::string& session);

  // ---- own_methods.cpp
  void serveOwn(ClientConn& c, const pluginapi::Request& req);
  void serveInfo(ClientConn& c, const pluginapi::Request& req);
  void serveClients(ClientConn& c, const pluginapi::Request& req);
  void serveSessions(ClientConn& c, const pluginapi::Request& req);
  void serveAttach(ClientConn& c, const pluginapi::Request& req);
  void serveDetach(ClientConn& c, const pluginapi::Request& req);
  void serveStop(ClientConn& c, const pluginapi::Request& req);
  void serveWeb(ClientConn& c, const pluginapi::Request& req);
  void serveWebLink(ClientConn& c, const pluginapi::Request& req);
  template <class T>
  bool decodeParams(ClientConn& c, const pluginapi::Request& req, T& out);
  void reapConsoles();
  void serveNoScreens(ClientConn& c, const pluginapi::Request& req);

  // ---- redraw_parts.cpp
  void answerRedraw(ClientConn& c, const std::string& session, std::string redraw, wire::AttachResult& r);
  void serveRedrawPart(ClientConn& c, const pluginapi::Request& req);
  void makeRoomToHold(size_t bytes);

  // ---- session_logins.cpp
  void serveStartDir(ClientConn& c, const pluginapi::Request& req);
  void serveLogin(ClientConn& c, const pluginapi::Request& req);
  void grantLogin(ClientConn& c, const pluginapi::Request& req, const std::string& session, Mark& m);
  void created(const terminal::CreateResult& a, ClientConn* creator);
  void expireLogins(Clock::time_point now);

  // ---- session_names.cpp
  void serveStartEnv(ClientConn& c, const pluginapi::Request& req);
  void serveNextSession(ClientConn& c, const pluginapi::Request& req);
  void serveRename(ClientConn& c, const pluginapi::Request& req);
  bool nameRefused(ClientConn& c, const pluginapi::Request& req, const std::string& name, const Mark* self);
  void nameSession(Mark& m, ClientConn* creator);

  // A client's read that waits for output (devhost.read).
  struct WaitingRead {
    uint64_t conn = 0;
    pluginapi::Request req;  // its id, without the params
    std::string session;
    uint64_t from = 0;
    size_t max = 0;
    Clock::time_point until;
  };

  const Options& opts_;
  const Deadlines deadlines_;
  ServerDir dir_;
  host::Listener listener_;
  host::Plugin plugin_;
  base::UniqueFd signals_;
  LogRepeats log_{base::Level::Info, STDERR_FILENO, LogRepeats::Clock::now, deadlines_.logFold};
  AcceptBackoff unixRest_;  // the listener after EMFILE
  base::Time startedAt_;

  std::map<uint64_t, ClientConn> conns_;
  Poller poller_;
  IoPool io_{IoPool::helpersFor(IoPool::usableCores())};
  // A turn's clients with news, and what their sockets are used for on the
  // pool's threads.
  struct Ready {
    ClientConn* conn = nullptr;
    bool read = false;     // it had something to read: its frames are routed
    bool receive = false;  // and it is not paused: its socket is read
    bool write = false;    // its socket takes more of its answers
  };
  std::vector<Ready> ready_;
  std::vector<ClientConn*> unsent_;
  // Clients whose watched events may have changed since the last wait: they
  // had news, answers, or requests taken; each once (ClientConn::touched).
  std::vector<uint64_t> touched_;
  // Clients with whole frames received that wait for room in their queue.
  std::vector<uint64_t> held_;
  Consoles consoles_;
  SessionMarks marks_{scrollbackLines(opts_), bufferBytes(opts_)};
  PluginQueue queue_{plugin_.connectionFd()};
  bool checkQueued_ = false;
  std::vector<WaitingRead> waiting_;
  // The earliest a read of the server's is due (feed.cpp): the loop's wait
  // ends then.
  Clock::time_point nextRead_;
  bool trimWanted_ = false;
  Clock::time_point nextTrim_;
  Clock::time_point nextCheck_;
  Clock::time_point nextFrameCheck_;
  Clock::time_point nextDirCheck_;
  std::pair<dev_t, ino_t> dirID_;  // the directory's, as found at the start
  bool dirGone_ = false;
  bool pluginGone_ = false;
  std::optional<ServerLock> lock_;
  std::optional<Ending> ending_;
  uint64_t connSeq_ = 0;
  Logins logins_{opts_};
  Sizes sizes_;
};

// The params of one of the server's own methods into `out`; a refusal
// (E_INVALID) when they do not decode.
template <class T>
bool Server::decodeParams(ClientConn& c, const pluginapi::Request& req, T& out) {
  if (req.Params.empty() || req.Params.text == "null") return true;
  if (auto st = json::decode(req.Params.text, out); !st) {
    refuse(c, req, pluginapi::CodeInvalid, "params: " + st.error().text());
    return false;
  }
  return true;
}

}  // namespace devhost
