// The server's state is three things: the clients (a connection each, with
// the session it shows and how far it has read it), the marks (what the
// server knows of each session: where the last client left it, when input
// last came, whether its output has ended), and the queue of requests for
// the plugin with at most one in flight. Marks follow the plugin's answers:
// a created session gets one, a closed or vanished one loses it, and a
// list (asked before the server decides to end) brings them in line.
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "frame_buffer.h"
#include "host/listener.h"
#include "plugin_link.h"
#include "pluginapi/envelope.h"
#include "server_dir.h"
#include "server_wire.h"
#include "web_access.h"
#include "web_console.h"

namespace devhost {

namespace {

using Clock = std::chrono::steady_clock;

// How often the loop wakes without news: drains and the end check.
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kDrainEvery = std::chrono::milliseconds(100);
constexpr int64_t kDrainChunk = 65536;
// While nobody is connected: how often the server asks whether it can end.
constexpr auto kCheckEvery = std::chrono::milliseconds(200);
// A request the plugin has not answered by then means a hung plugin.
constexpr auto kAnswerLimit = std::chrono::seconds(30);
// Answers a client leaves unread beyond this end its connection.
constexpr size_t kMaxUnread = 64u << 20;
// The last steps: the lock, and the ending notices to every client.
constexpr auto kEndLock = std::chrono::seconds(5);
constexpr auto kEndFlush = std::chrono::seconds(2);

// The parts of the plugin's answers that the marks follow.
struct CreatedAnswer {
  std::string SessionID;
  static constexpr auto jsonFields() { return std::tuple{json::field("session_id", &CreatedAnswer::SessionID)}; }
};
struct ReadAnswer {
  uint64_t Cursor = 0;
  bool Eof = false;
  int64_t Bytes = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("cursor", &ReadAnswer::Cursor), json::field("eof", &ReadAnswer::Eof),
                      json::field("bytes", &ReadAnswer::Bytes)};
  }
};
struct ListedSession {
  std::string SessionID;
  bool Eof = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &ListedSession::SessionID), json::field("eof", &ListedSession::Eof)};
  }
};
struct ListAnswer {
  std::vector<ListedSession> Sessions;
  static constexpr auto jsonFields() { return std::tuple{json::field("sessions", &ListAnswer::Sessions)}; }
};
struct DrainParams {
  std::string SessionID;
  int64_t MaxBytes = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &DrainParams::SessionID),
                      json::field("max_bytes", &DrainParams::MaxBytes)};
  }
};

std::string timeText(const base::Time& t) { return base::formatRFC3339(t); }

std::string signalName(int sig) {
  std::string name = ::strsignal(sig);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The session a request names, when it names one.
std::string sessionOf(const json::Raw& params) {
  wire::SessionParams p;
  if (params.empty() || !json::decode(params.text, p)) return "";
  return p.SessionID;
}

struct Conn {
  uint64_t id = 0;
  base::UniqueFd fd;
  PeerCred peer;
  base::Time connectedAt;
  FrameBuffer in;
  std::string out;
  std::string session;            // the session it shows, or empty
  std::optional<uint64_t> shown;  // the cursor its reads of that session reached
  bool dead = false;
};

struct Mark {
  uint64_t order = 0;  // creation order, for listings
  std::optional<uint64_t> resume;
  std::optional<base::Time> detachedAt;
  base::Time lastInput;
  bool ended = false;
  bool draining = false;
  Clock::time_point nextDrain;
};

enum class JobKind {
  Forward,  // a client's request
  Drain,    // the server reads a session nobody shows
  Check,    // the server lists the sessions before it ends
};

struct Job {
  JobKind kind = JobKind::Forward;
  uint64_t conn = 0;     // Forward: the client
  std::string clientID;  // Forward: the id the client gave
  std::string session;   // the session the request names, if any
  pluginapi::Request req;
};

struct Ending {
  std::string reason;
  int status = 0;
};

class Server {
 public:
  Server(const Options& opts, ServerDir dir, host::Listener listener, host::Plugin plugin, base::UniqueFd signals)
      : opts_(opts),
        dir_(std::move(dir)),
        listener_(std::move(listener)),
        plugin_(std::move(plugin)),
        signals_(std::move(signals)),
        startedAt_(base::now()) {}

  int run() {
    while (!ending_) {
      dispatch();
      if (ending_) break;
      pollOnce();
      reap();
      if (!ending_) tick();
    }
    return finish();
  }

 private:
  // ---------------------------------------------------------------- the loop

  void pollOnce() {
    std::vector<pollfd> fds = {{listener_.fd(), POLLIN, 0},
                               {plugin_.connectionFd(), POLLIN, 0},
                               {plugin_.exitFd(), POLLIN, 0},
                               {signals_.get(), POLLIN, 0}};
    std::vector<uint64_t> ids;
    for (auto& [id, c] : conns_) {
      fds.push_back({c.fd.get(), static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      ids.push_back(id);
    }
    const int ms = static_cast<int>(kTick.count());
    if (::poll(fds.data(), fds.size(), ms) < 0) {
      if (errno != EINTR) end(fmt::format("poll: {}", base::errnoText(errno)), 1);
      return;
    }
    if (fds[3].revents & POLLIN) takeSignal();
    if (fds[1].revents) {
      takeAnswer();
    } else if (fds[2].revents) {
      pluginFailed(base::Error::make("the plugin ended"));
    }
    if (ending_) return;
    if (fds[0].revents & POLLIN) acceptAll();
    for (size_t i = 0; i < ids.size(); ++i) {
      auto it = conns_.find(ids[i]);
      if (it == conns_.end() || it->second.dead) continue;
      const short ev = fds[4 + i].revents;
      if (ev & (POLLIN | POLLHUP | POLLERR)) readConn(it->second);
      if ((ev & POLLOUT) && !it->second.dead) flush(it->second);
    }
  }

  void tick() {
    const auto now = Clock::now();
    if (inflight_ && now - inflightSince_ > kAnswerLimit) {
      plugin_.kill();
      pluginGone_ = true;
      end(fmt::format("the plugin stopped answering (nothing for {} s); it was killed",
                      std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count()),
          1);
      return;
    }
    for (auto& [id, m] : marks_) {
      if (m.ended || m.draining || shownBy(id) > 0 || now < m.nextDrain) continue;
      m.draining = true;
      m.nextDrain = now + kDrainEvery;
      Job j{JobKind::Drain};
      j.session = id;
      j.req = newRequest("terminal.read", json::encode(DrainParams{id, kDrainChunk}));
      queue_.push_back(std::move(j));
    }
    if (conns_.empty() && !checkQueued_ && liveSessions() == 0 && now >= nextCheck_) {
      checkQueued_ = true;
      nextCheck_ = now + kCheckEvery;
      Job j{JobKind::Check};
      j.req = newRequest("terminal.list", "");
      queue_.push_back(std::move(j));
    }
  }

  // ---------------------------------------------------------------- the plugin

  pluginapi::Request newRequest(std::string method, std::string params) {
    pluginapi::Request r;
    r.ID = fmt::format("s-{}", ++requestSeq_);
    r.Method = std::move(method);
    r.Params = json::Raw{std::move(params)};
    return r;
  }

  // Hands the next request to the plugin when none is in flight.
  void dispatch() {
    if (inflight_ || queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    if (auto st = plugin_.send(job.req); !st) {
      pluginFailed(st.error());
      return;
    }
    inflight_ = std::move(job);
    inflightSince_ = Clock::now();
  }

  void takeAnswer() {
    // The plugin sends nothing unasked: with nothing in flight, readable
    // means it closed the connection.
    if (!inflight_) {
      pluginFailed(base::Error::make("the plugin closed its connection"));
      return;
    }
    auto resp = plugin_.readResponse();
    if (!resp) {
      pluginFailed(resp.error());
      return;
    }
    if (resp->ID != inflight_->req.ID) {
      pluginFailed(base::Error::make(
          fmt::format("the plugin answered {} to request {}", base::quote(resp->ID), base::quote(inflight_->req.ID))));
      return;
    }
    Job job = std::move(*inflight_);
    inflight_.reset();
    complete(job, std::move(*resp));
  }

  void complete(const Job& job, pluginapi::Response resp) {
    switch (job.kind) {
      case JobKind::Forward: {
        follow(job, resp);
        auto it = conns_.find(job.conn);
        if (it == conns_.end() || it->second.dead) return;
        resp.ID = job.clientID;
        send(it->second, json::encode(resp));
        return;
      }
      case JobKind::Drain: followDrain(job.session, resp); return;
      case JobKind::Check:
        checkQueued_ = false;
        if (!resp.Error) followList(resp);
        if (conns_.empty() && liveSessions() == 0) tryEnd();
        return;
    }
  }

  // Brings the marks in line with a forwarded request's answer.
  void follow(const Job& job, const pluginapi::Response& resp) {
    const std::string_view verb = std::string_view(job.req.Method).substr(wire::kPluginPrefix.size());
    if (resp.Error) {
      if (resp.Error->Code == "E_NOTFOUND" && !job.session.empty()) forget(job.session);
      return;
    }
    if (verb == "create") {
      CreatedAnswer a;
      if (!json::decode(resp.Result.text, a) || a.SessionID.empty()) return;
      Mark& m = marks_[a.SessionID];
      m.order = ++markSeq_;
      m.lastInput = base::now();
      // The client that creates a session shows it.
      if (auto it = conns_.find(job.conn); it != conns_.end()) show(it->second, a.SessionID);
    } else if (verb == "write") {
      if (auto m = marks_.find(job.session); m != marks_.end()) m->second.lastInput = base::now();
    } else if (verb == "read") {
      ReadAnswer a;
      if (!json::decode(resp.Result.text, a)) return;
      auto m = marks_.find(job.session);
      if (m == marks_.end()) return;
      if (a.Eof) m->second.ended = true;
      if (auto it = conns_.find(job.conn); it != conns_.end() && it->second.session == job.session)
        it->second.shown = a.Cursor;
    } else if (verb == "close") {
      forget(job.session);
    }
  }

  void followDrain(const std::string& session, const pluginapi::Response& resp) {
    auto m = marks_.find(session);
    if (m == marks_.end()) return;
    m->second.draining = false;
    if (resp.Error) {
      if (resp.Error->Code == "E_NOTFOUND") forget(session);
      return;
    }
    ReadAnswer a;
    if (!json::decode(resp.Result.text, a)) return;
    if (a.Eof) m->second.ended = true;
    // A full chunk: more is waiting, read on at once.
    if (a.Bytes >= kDrainChunk) m->second.nextDrain = Clock::now();
  }

  // The server's own list, of every client's sessions.
  void followList(const pluginapi::Response& resp) {
    ListAnswer a;
    if (!json::decode(resp.Result.text, a)) return;
    std::map<std::string, Mark> next;
    for (const auto& s : a.Sessions) {
      auto old = marks_.find(s.SessionID);
      Mark m = old != marks_.end() ? old->second : Mark{++markSeq_, {}, {}, base::now()};
      if (s.Eof) m.ended = true;
      next.emplace(s.SessionID, m);
    }
    std::vector<std::string> gone;
    for (const auto& [id, m] : marks_)
      if (!next.contains(id)) gone.push_back(id);
    for (const auto& id : gone) forget(id);
    marks_ = std::move(next);
  }

  void pluginFailed(const base::Error& err) {
    if (ending_) return;
    std::optional<std::string> ended = pluginExitText(plugin_);
    std::string reason = ended ? *ended : "the connection to the plugin failed: " + err.text();
    log_.error("plugin failed", {{"error", err.text()}});
    plugin_.kill();
    pluginGone_ = true;
    end(std::move(reason), 1);
  }

  // ---------------------------------------------------------------- marks

  void forget(const std::string& session) {
    marks_.erase(session);
    for (auto& [id, c] : conns_) {
      if (c.session != session) continue;
      c.session.clear();
      c.shown.reset();
    }
  }

  // `c` shows `session` from now on, and no other.
  void show(Conn& c, const std::string& session) {
    hide(c);
    c.session = session;
    c.shown.reset();
  }

  // `c` shows no session; the cursor it reached stays with the session.
  void hide(Conn& c) {
    if (c.session.empty()) return;
    if (auto m = marks_.find(c.session); m != marks_.end()) {
      if (c.shown) m->second.resume = c.shown;
      m->second.detachedAt = base::now();
    }
    c.session.clear();
    c.shown.reset();
  }

  int64_t shownBy(const std::string& session) const {
    int64_t n = 0;
    for (const auto& [id, c] : conns_)
      if (!c.dead && c.session == session) ++n;
    return n;
  }

  int64_t liveSessions() const {
    int64_t n = 0;
    for (const auto& [id, m] : marks_)
      if (!m.ended) ++n;
    return n;
  }

  // ---------------------------------------------------------------- clients

  void acceptAll() {
    for (;;) {
      auto fd = listener_.acceptPending();
      if (!fd) {
        log_.warn("accept failed", {{"error", fd.error().text()}});
        return;
      }
      if (!*fd) return;
      auto peer = peerCred(fd->get());
      if (!peer) {
        log_.warn("refused a connection", {{"error", peer.error().text()}});
        continue;
      }
      if (peer->uid != ::getuid()) {
        log_.warn("refused a connection from another user",
                  {{"uid", std::to_string(peer->uid)}, {"pid", std::to_string(peer->pid)}});
        continue;
      }
      Conn c;
      c.id = ++connSeq_;
      c.fd = std::move(*fd);
      c.peer = *peer;
      c.connectedAt = base::now();
      log_.info("client connected", {{"client", std::to_string(c.id)}, {"pid", std::to_string(c.peer.pid)}});
      conns_.emplace(c.id, std::move(c));
    }
  }

  void drop(Conn& c, std::string_view why) {
    if (c.dead) return;
    c.dead = true;
    log_.info("client left", {{"client", std::to_string(c.id)}, {"why", std::string(why)}});
  }

  // Removes the clients that have gone; what they showed counts as left.
  void reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (!it->second.dead) {
        ++it;
        continue;
      }
      hide(it->second);
      stopConsoleOf(it->first);
      it = conns_.erase(it);
    }
    reapConsoles();
  }

  void readConn(Conn& c) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.in.append(std::string_view(buf, static_cast<size_t>(n)));
        if (static_cast<size_t>(n) < sizeof buf) break;
        continue;
      }
      if (n == 0) {
        drop(c, "closed the connection");
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) drop(c, base::errnoText(errno));
      break;
    }
    while (!c.dead) {
      auto payload = c.in.next();
      if (!payload) {
        drop(c, "sent a bad frame: " + payload.error().text());
        return;
      }
      if (!*payload) return;
      serve(c, **payload);
    }
  }

  void serve(Conn& c, const std::string& payload) {
    auto env = pluginapi::DecodeFrame(payload);
    if (!env) {
      drop(c, "sent a bad frame: " + env.error().text());
      return;
    }
    const pluginapi::Request* req = pluginapi::asRequest(*env);
    if (!req) return;  // only requests ask for anything
    if (req->Method.starts_with(wire::kMethodPrefix)) {
      serveOwn(c, *req);
    } else if (req->Method.starts_with(wire::kPluginPrefix)) {
      Job j{JobKind::Forward, c.id, req->ID, sessionOf(req->Params), *req};
      j.req.ID = fmt::format("s-{}", ++requestSeq_);
      queue_.push_back(std::move(j));
    } else {
      refuse(c, *req, "E_UNSUPPORTED", fmt::format("tirn-devhost server: unknown method {}", base::quote(req->Method)));
    }
  }

  void send(Conn& c, std::string_view payload) {
    auto frame = encodeFrame(payload);
    if (!frame) {
      log_.error("answer not sent", {{"client", std::to_string(c.id)}, {"error", frame.error().text()}});
      return;
    }
    c.out += *frame;
    if (c.out.size() > kMaxUnread) {
      drop(c, "left its answers unread");
      return;
    }
    flush(c);
  }

  void flush(Conn& c) {
    while (!c.out.empty() && !c.dead) {
      const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        drop(c, n < 0 ? base::errnoText(errno) : "stopped reading");
      }
    }
  }

  void answer(Conn& c, const pluginapi::Request& req, std::string result) {
    pluginapi::Response r;
    r.ID = req.ID;
    r.ReqID = req.ReqID;
    r.Result = json::Raw{std::move(result)};
    send(c, json::encode(r));
  }

  void refuse(Conn& c, const pluginapi::Request& req, std::string code, std::string message) {
    pluginapi::Response r;
    r.ID = req.ID;
    r.ReqID = req.ReqID;
    r.Error = pluginapi::Error{std::move(code), std::move(message), {}};
    send(c, json::encode(r));
  }

  // ---------------------------------------------------------------- own methods

  struct OwnMethod {
    std::string_view name;
    void (Server::*serve)(Conn&, const pluginapi::Request&);
  };

  static const std::vector<OwnMethod>& ownMethods() {
    static const std::vector<OwnMethod> table = {
        {wire::kInfo, &Server::serveInfo},         {wire::kClients, &Server::serveClients},
        {wire::kSessions, &Server::serveSessions}, {wire::kAttach, &Server::serveAttach},
        {wire::kDetach, &Server::serveDetach},     {wire::kStop, &Server::serveStop},
        {wire::kWeb, &Server::serveWeb},
    };
    return table;
  }

  void serveOwn(Conn& c, const pluginapi::Request& req) {
    for (const auto& m : ownMethods())
      if (m.name == req.Method) return (this->*m.serve)(c, req);
    refuse(c, req, "E_UNSUPPORTED", fmt::format("tirn-devhost server: unknown method {}", base::quote(req.Method)));
  }

  template <class T>
  bool decodeParams(Conn& c, const pluginapi::Request& req, T& out) {
    if (req.Params.empty() || req.Params.text == "null") return true;
    if (auto st = json::decode(req.Params.text, out); !st) {
      refuse(c, req, "E_INVALID", "params: " + st.error().text());
      return false;
    }
    return true;
  }

  void serveInfo(Conn& c, const pluginapi::Request& req) {
    wire::ServerInfo info{::getpid(),          opts_.plugin, opts_.stateDir, {}, serverLogPath(opts_.stateDir),
                          timeText(startedAt_)};
    for (const auto& [name, value] : opts_.settings) info.Settings.push_back(fmt::format("{}={}", name, value));
    answer(c, req, json::encode(info));
  }

  void serveClients(Conn& c, const pluginapi::Request& req) {
    wire::ClientsResult r;
    for (const auto& [id, other] : conns_)
      if (!other.dead)
        r.Clients.push_back({static_cast<int64_t>(id), other.peer.pid, other.session, timeText(other.connectedAt)});
    answer(c, req, json::encode(r));
  }

  void serveSessions(Conn& c, const pluginapi::Request& req) {
    std::vector<std::pair<uint64_t, wire::SessionRecord>> rows;
    for (const auto& [id, m] : marks_) {
      wire::SessionRecord r{
          id, shownBy(id), m.resume, m.detachedAt ? timeText(*m.detachedAt) : "", timeText(m.lastInput), m.ended};
      rows.emplace_back(m.order, std::move(r));
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    wire::SessionsResult out;
    for (auto& [order, r] : rows) out.Sessions.push_back(std::move(r));
    answer(c, req, json::encode(out));
  }

  void serveAttach(Conn& c, const pluginapi::Request& req) {
    wire::SessionParams p;
    if (!decodeParams(c, req, p)) return;
    auto m = marks_.find(p.SessionID);
    if (m == marks_.end()) {
      refuse(c, req, "E_NOTFOUND", fmt::format("no session {}", base::quote(p.SessionID)));
      return;
    }
    show(c, p.SessionID);
    answer(c, req, json::encode(wire::AttachResult{m->second.resume}));
  }

  void serveDetach(Conn& c, const pluginapi::Request& req) {
    hide(c);
    answer(c, req, "{}");
  }

  void serveStop(Conn& c, const pluginapi::Request& req) {
    wire::StopParams p;
    if (!decodeParams(c, req, p)) return;
    const int64_t others = static_cast<int64_t>(conns_.size()) - 1;
    if (p.IfIdle && (liveSessions() > 0 || others > 0)) {
      const int64_t live = liveSessions();
      refuse(c, req, "E_CONFLICT",
             fmt::format("the server is in use ({} live session{}, {} other client{})", live, live == 1 ? "" : "s",
                         others, others == 1 ? "" : "s"));
      return;
    }
    answer(c, req, R"({"stopping":true})");
    end(p.IfIdle ? "the server was restarted with other options" : "the server was stopped (tirn-devhost kill-server)",
        0);
  }

  // A console for this client, until it disconnects. The token goes into
  // the answer and nowhere else: not into the log.
  void serveWeb(Conn& c, const pluginapi::Request& req) {
    wire::WebParams p;
    if (!decodeParams(c, req, p)) return;
    if (consoles_.contains(c.id)) {
      refuse(c, req, "E_CONFLICT", "this client has a web console already");
      return;
    }
    auto at = parseListen(p.Listen);
    if (!at) {
      refuse(c, req, "E_INVALID", at.error().text());
      return;
    }
    auto console = WebConsole::start(*at, dir_.socketPath());
    if (!console) {
      refuse(c, req, "E_INTERNAL", console.error().text());
      return;
    }
    const WebConsole& w = **console;
    log_.info("web console started", {{"client", std::to_string(c.id)}, {"origin", w.origin()}});
    answer(c, req, json::encode(wire::WebResult{w.origin(), w.token(), w.loopback()}));
    consoles_.emplace(c.id, std::move(*console));
  }

  // The console of a client that has gone is asked to stop, and destroyed
  // once its thread has ended: not before, since a tab's call may be
  // waiting for this loop.
  void stopConsoleOf(uint64_t conn) {
    auto it = consoles_.find(conn);
    if (it == consoles_.end()) return;
    it->second->stop();
    stopping_.push_back(std::move(it->second));
    consoles_.erase(it);
  }

  void reapConsoles() {
    for (auto it = stopping_.begin(); it != stopping_.end();) {
      if (!(*it)->ended()) {
        ++it;
        continue;
      }
      log_.info("web console stopped", {{"origin", (*it)->origin()}});
      it = stopping_.erase(it);
    }
  }

  // ---------------------------------------------------------------- ending

  void takeSignal() {
    signalfd_siginfo si{};
    if (::read(signals_.get(), &si, sizeof si) != sizeof si) return;
    end(fmt::format("the server was stopped (signal: {})", signalName(static_cast<int>(si.ssi_signo))), 0);
  }

  void end(std::string reason, int status) {
    if (ending_) return;
    log_.info("server ending", {{"reason", reason}});
    ending_ = Ending{std::move(reason), status};
  }

  // Ends when nobody can be about to connect: under the lock, with every
  // connection that came meanwhile accepted. Otherwise the server goes on
  // and asks again later.
  void tryEnd() {
    auto lock = ServerLock::tryTake(dir_);
    if (!lock || !*lock) return;
    acceptAll();
    if (!conns_.empty()) return;
    lock_ = std::move(*lock);
    end("the last session ended and no client is attached", 0);
  }

  int finish() {
    // Clients that start a server wait for the lock: none starts before
    // this one is gone, and none connects to it meanwhile.
    if (!lock_) {
      if (auto l = ServerLock::take(dir_, kEndLock)) lock_ = std::move(*l);
    }
    listener_.close();
    pluginapi::Event ev;
    ev.Event = std::string(wire::kEndingEvent);
    ev.Data = json::Raw{json::encode(wire::EndingData{ending_->reason})};
    const std::string notice = json::encode(ev);
    for (auto& [id, c] : conns_)
      if (!c.dead) send(c, notice);
    flushAll();
    if (!pluginGone_) {
      auto st = plugin_.stop();
      log_.info("plugin stopped", {{"status", st ? st->text() : st.error().text()}});
    }
    log_.info("server ended", {{"status", std::to_string(ending_->status)}});
    // A client sees the end of its connection only now, once the plugin
    // has flushed its history. Hanging up on the tabs ends any call one
    // still waits in, so the consoles' threads end and can be waited for.
    conns_.clear();
    consoles_.clear();
    stopping_.clear();
    return ending_->status;
  }

  void flushAll() {
    const auto until = Clock::now() + kEndFlush;
    for (;;) {
      std::vector<pollfd> fds;
      for (auto& [id, c] : conns_)
        if (!c.dead && !c.out.empty()) fds.push_back({c.fd.get(), POLLOUT, 0});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (fds.empty() || left.count() <= 0) return;
      if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) return;
      for (auto& [id, c] : conns_)
        if (!c.dead && !c.out.empty()) flush(c);
    }
  }

  const Options& opts_;
  ServerDir dir_;
  host::Listener listener_;
  host::Plugin plugin_;
  base::UniqueFd signals_;
  base::Logger log_{base::Level::Info, STDERR_FILENO};
  base::Time startedAt_;

  std::map<uint64_t, Conn> conns_;
  std::map<uint64_t, std::unique_ptr<WebConsole>> consoles_;  // by the client that asked
  std::vector<std::unique_ptr<WebConsole>> stopping_;
  std::map<std::string, Mark> marks_;
  std::deque<Job> queue_;
  std::optional<Job> inflight_;
  Clock::time_point inflightSince_;
  bool checkQueued_ = false;
  Clock::time_point nextCheck_;
  bool pluginGone_ = false;
  std::optional<ServerLock> lock_;
  std::optional<Ending> ending_;
  uint64_t requestSeq_ = 0, connSeq_ = 0, markSeq_ = 0;
};

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Leaves the process group and terminal of the command that started us;
// that command waits for the parent to exit and then for our word on
// standard output.
bool daemonize() {
  const pid_t pid = ::fork();
  if (pid < 0) {
    writeAll(STDOUT_FILENO, fmt::format("fork: {}\n", base::errnoText(errno)));
    return false;
  }
  if (pid > 0) ::_exit(0);
  ::setsid();
  if (::chdir("/") != 0) {
    // "/" is always there; nothing relies on the directory anyway.
  }
  return true;
}

// SIGTERM and SIGINT arrive on a descriptor the loop polls; SIGPIPE and
// SIGHUP (the starting terminal going away) are ignored. The plugin starts
// with default dispositions and an empty mask all the same (host::Process).
base::Result<base::UniqueFd> serverSignals() {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR || ::signal(SIGHUP, SIG_IGN) == SIG_ERR)
    return base::fail(base::prefix("signal", base::Error::sys(errno)));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
    return base::fail(base::prefix("sigprocmask", base::Error::sys(errno)));
  base::UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) return base::fail(base::prefix("signalfd", base::Error::sys(errno)));
  return fd;
}

// Standard output is the starter's pipe until the word is given; then it
// is /dev/null, so the starter sees the end of the pipe.
void announce(std::string_view word) {
  writeAll(STDOUT_FILENO, std::string(word) + "\n");
  base::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null) ::dup2(null.get(), STDOUT_FILENO);
}

}  // namespace

int runServer(const Options& given) {
  Options opts = given;
  opts.stateDir = absolutePath(opts.stateDir);
  opts.plugin = absolutePath(opts.plugin);
  if (!daemonize()) return 1;
  const base::Logger log(base::Level::Info, STDERR_FILENO);
  auto fail = [&](const base::Error& err) {
    log.error("server did not start", {{"error", err.text()}});
    announce(err.text());
    return 1;
  };
  auto signals = serverSignals();
  if (!signals) return fail(signals.error());
  auto dir = ServerDir::open();
  if (!dir) return fail(dir.error());
  auto listener = host::Listener::listen(dir->socketPath());
  if (!listener) return fail(listener.error());
  auto plugin = startPlugin({opts.plugin, opts.stateDir, opts.settings});
  if (!plugin) return fail(plugin.error());
  log.info("server started", {{"pid", std::to_string(::getpid())},
                              {"socket", dir->socketPath()},
                              {"plugin", opts.plugin},
                              {"plugin_pid", std::to_string(plugin->pid())},
                              {"state_dir", opts.stateDir}});
  announce("ready");
  Server server(opts, std::move(*dir), std::move(*listener), std::move(*plugin), std::move(*signals));
  return server.run();
}

}  // namespace devhost
