// The server's one reader of each session. While a session lives, the
// server reads its output from the plugin itself, whether or not any
// client shows it: one read at a time, of up to kFollowChunk bytes, the
// next sent as soon as the last is answered while output flows. Every byte
// goes once, in order, into the session's screen and into the output kept
// for its clients (marks.h, output_ring.h), and the clients' reads are
// answered from there (served_reads.cpp). Each session's reads queue in a
// lane of their own (job.h), so that a busy session or many typing clients
// never hold up another session's reads.
//
// The plugin never pushes output: it is read, or it waits in the terminal.
// After a read that found nothing the next waits, 1 ms and doubling to
// kIdleMs, so that a quiet session costs about ten reads a second; input
// written to a session ends the wait, and kHotReads reads follow at once
// when they find nothing, since the echo is on its way.
//
// A client that shows a session and keeps reading it loses nothing: while
// the next read would push the cursor of such a viewer out of what is kept,
// the read waits for it, as a terminal's output waits for the terminal, and
// the shell is held back by its full terminal. A viewer that has asked for
// nothing for kStalledAfter (a stopped terminal, a tab asleep) holds no one
// back; it falls behind, and learns how much it lost when it reads again.
//
// A session whose client asked for no screen (exec) is read by that client
// from the plugin; while nobody shows it, the server drains it, as a host
// does for a client that is away.
//
// Once the server has read a session's end it closes the session in the
// plugin, which frees its slot at once, keeping the plugin's record of it
// first. The mark stays, with the output kept, so that every client that
// shows the session reads it through to its last byte and the end (none
// is cut short by another's close), and the server answers for it as the
// plugin would have: listed as ended, attached, refusing input, closed
// when a client closes it (kill). The output kept of sessions that have
// ended is the first to go when all sessions' together pass their bound
// (marks.h).
#include <algorithm>

#include <fmt/format.h>

#include "devhost/server/server_loop.h"
#include "pluginapi/errors.h"

namespace devhost {

namespace {

constexpr int kIdleMs = 100;
constexpr int kHotReads = 4;
constexpr auto kDrainEvery = std::chrono::milliseconds(100);
// A viewer that asked for nothing this long holds the reads back no more;
// and how often a held read looks again in case one stalled.
constexpr auto kStalledAfter = std::chrono::seconds(1);
constexpr auto kHeldRecheck = std::chrono::milliseconds(50);

// The text of the plugin's refusal of a write to a session whose shell
// has gone.
constexpr std::string_view kSessionClosed = "terminal: 会话已关闭";

}  // namespace

void Server::queueDrains(Clock::time_point now) {
  nextRead_ = Clock::time_point::max();
  for (auto& [id, m] : marks_.all()) {
    if (m.ended || m.draining) continue;
    if (now < m.nextDrain) {
      nextRead_ = std::min(nextRead_, m.nextDrain);
      continue;
    }
    // A session without a screen that someone shows is read by that one.
    if (!m.followed && shownBy(id) > 0) {
      m.nextDrain = now + kDrainEvery;
      continue;
    }
    readOn(id, m);
  }
}

// The most one of the server's reads of a followed session takes: within
// what is kept, so that a reader that keeps up loses nothing.
int64_t Server::followChunk(const Mark& m) {
  return std::min<int64_t>(Server::kFollowChunk, std::max<int64_t>(static_cast<int64_t>(m.out.bound() / 4), 1024));
}

void Server::readOn(const std::string& session, Mark& m) {
  const auto now = Clock::now();
  m.held = m.followed && holdsBack(session, m, now);
  if (m.held) {
    m.nextDrain = now + kHeldRecheck;
    return;
  }
  m.draining = true;
  terminal::ReadParams p{.SessionID = session};
  if (m.followed) {
    p.Cursor = m.out.end();
    p.MaxBytes = followChunk(m);
  } else {
    p.MaxBytes = kDrainChunk;
  }
  Job j{JobKind::Drain, followerOwner(m.number)};
  j.session = session;
  j.req.Method = fmt::format("{}read", wire::kPluginPrefix);
  j.req.Params = json::Raw{json::encode(p)};
  queue_.push(std::move(j));
}

// Whether a client that shows `session` and is still reading would lose
// output to the next read.
bool Server::holdsBack(const std::string& session, const Mark& m, Clock::time_point now) const {
  const uint64_t room = m.out.bound() > static_cast<uint64_t>(followChunk(m)) ? m.out.bound() - followChunk(m) : 0;
  return std::any_of(conns_.begin(), conns_.end(), [&](const auto& entry) {
    const ClientConn& c = entry.second;
    const uint64_t at = c.shown ? *c.shown : c.shownFrom;
    return c.session == session && at >= m.out.oldest() && m.out.end() - at > room && now - c.readAt < kStalledAfter;
  });
}

// A viewer of `session` read on: the server's read that waited for it goes.
void Server::readIfReleased(const std::string& session) {
  Mark* m = marks_.find(session);
  if (m != nullptr && m->held && !m->draining && !m->ended) readOn(session, *m);
}

void Server::followDrain(const std::string& session, const pluginapi::Response& resp) {
  Mark* m = marks_.find(session);
  if (m == nullptr) return;
  m->draining = false;
  const auto now = Clock::now();
  if (resp.Error) {
    if (resp.Error->Code == pluginapi::CodeNotFound) return forget(session);
    // A session being closed, or a terminal that failed: asked again later.
    m->idleMs = kIdleMs;
    m->nextDrain = now + std::chrono::milliseconds(kIdleMs);
    return;
  }
  terminal::ReadResult a;
  if (!json::decode(resp.Result.text, a)) return;
  fed(session, *m, a);
  if (m->ended) return closeEnded(session, *m);
  if (!m->followed) {
    // A full chunk: more is waiting, read on at once.
    m->nextDrain = a.Bytes >= kDrainChunk ? now : now + kDrainEvery;
    return;
  }
  if (a.Bytes > 0 || m->hot > 0) {
    if (a.Bytes == 0) --m->hot;
    m->idleMs = 0;
    return readOn(session, *m);
  }
  m->idleMs = m->idleMs == 0 ? 1 : std::min(m->idleMs * 2, kIdleMs);
  m->nextDrain = now + std::chrono::milliseconds(m->idleMs);
}

// Output of `session` as one of the server's reads (or, for a session it
// does not follow, a client's) brought it.
void Server::fed(const std::string& session, Mark& m, const terminal::ReadResult& a) {
  if (a.EOF_) m.ended = true;
  marks_.output(m, a.Cursor - a.Data.bytes.size(), a.Data.bytes);
  if (!m.followed) return;
  if (!a.Data.empty()) marks_.boundOutput();
  wakeReads(session);
}

// Input went to `session`: its echo is on its way, read it at once.
void Server::inputCame(const std::string& session) {
  Mark* m = marks_.find(session);
  if (m == nullptr || !m->followed || m->ended) return;
  m->hot = kHotReads;
  m->idleMs = 0;
  if (!m->draining) readOn(session, *m);
}

void Server::closeEnded(const std::string& session, Mark& m) {
  if (!m.followed || m.closed) return;
  m.closed = true;
  queue_.push(JobKind::Record, session, fmt::format("{}attach", wire::kPluginPrefix),
              json::encode(terminal::AttachParams{.SessionID = session}));
  queue_.push(JobKind::Close, session, fmt::format("{}close", wire::kPluginPrefix),
              json::encode(terminal::CloseParams{.SessionID = session}));
}

void Server::keepRecord(const std::string& session, const pluginapi::Response& resp) {
  Mark* m = marks_.find(session);
  terminal::AttachResult a;
  if (m == nullptr || resp.Error || !json::decode(resp.Result.text, a)) return;
  m->record = terminal::Info{a.SessionID, a.ClientID,  a.Shell,      a.PID,        a.Cols,
                             a.Rows,      a.CreatedAt, a.LastActive, m->out.end(), true};
}

// The plugin's list, with the sessions the server closed after their end,
// in the order of their numbers.
void Server::listClosed(pluginapi::Response& resp) {
  terminal::ListResult a;
  if (!json::decode(resp.Result.text, a)) return;
  bool added = false;
  for (const auto& [id, m] : marks_.all()) {
    if (!m.closed || !m.record) continue;
    a.Sessions.push_back(*m.record);
    added = true;
  }
  if (!added) return;
  auto number = [this](const terminal::Info& s) {
    const Mark* m = marks_.find(s.SessionID);
    return m ? m->number : INT64_MAX;
  };
  std::stable_sort(a.Sessions.begin(), a.Sessions.end(),
                   [&](const terminal::Info& x, const terminal::Info& y) { return number(x) < number(y); });
  resp.Result = json::Raw{json::encode(a)};
}

// A request of `c` for a session the server has closed after its end, as
// the plugin would answer it had it not been closed yet: a write or a
// resize is refused (the shell has gone), an attach describes it as it
// ended, a close succeeds and the session goes, once no other client shows
// it (they still read it to its end). Reads are served from the
// output kept; anything else goes to the plugin, which no longer knows the
// session.
bool Server::takeClosed(ClientConn& c, const pluginapi::Request& req, const std::string& session,
                        std::string_view verb) {
  const Mark* m = session.empty() ? nullptr : marks_.find(session);
  if (m == nullptr || !m->closed) return false;
  if (verb == "write" || verb == "resize") {
    refuse(c, req, pluginapi::CodeConflict, std::string(kSessionClosed));
  } else if (verb == "close") {
    answer(c, req, json::encode(terminal::CloseResult{true}));
    marks_.find(session)->closeAsked = true;
    if (c.session == session) hide(c);
    forgetClosed(session);
  } else if (verb == "attach" && m->record) {
    const terminal::Info& r = *m->record;
    const std::string now = base::formatRFC3339(base::now());
    answer(c, req,
           json::encode(terminal::AttachResult{r.SessionID, r.ClientID, true, m->out.end(),
                                               static_cast<int64_t>(m->out.size()), true, r.Shell, r.PID, r.Cols,
                                               r.Rows, r.CreatedAt, now, now}));
  } else {
    return false;
  }
  return true;
}

// A closed session that a client asked to close goes once nobody shows it.
void Server::forgetClosed(const std::string& session) {
  const Mark* m = marks_.find(session);
  if (m != nullptr && m->closed && m->closeAsked && shownBy(session) == 0) forget(session);
}

}  // namespace devhost
