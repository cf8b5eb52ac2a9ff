// The clients' reads of the sessions the server follows (feed.cpp),
// answered from the output it keeps, never by the plugin: with the
// plugin's semantics and texts, so that a client cannot tell the two
// apart but for the size of what is kept. A read from a cursor gets the
// bytes from there; one without gets them from where this client's reads
// of the session it shows reached (else nothing but what comes next); a
// cursor older than what is kept is E_CONFLICT with the plugin's text,
// and the client realigns at the oldest byte kept, which terminal.attach
// tells it (answers.cpp), and says how much it lost.
//
// A "devhost.read" that finds nothing new waits, up to its wait_ms, for
// the next output or the end: it is answered as soon as the server's read
// brings some (wakeReads), so an attached terminal or tab gets output as
// it comes without asking again and again. One such read per client waits
// at a time, and a client that leaves takes its read along.
#include <algorithm>

#include <fmt/format.h>

#include "devhost/server/server_loop.h"
#include "pluginapi/errors.h"

namespace devhost {

namespace {

// The plugin's read sizes: its default, and the most it gives.
constexpr size_t kDefaultRead = 65536;
constexpr size_t kMaxRead = 1 << 20;

}  // namespace

bool Server::serveRead(ClientConn& c, const pluginapi::Request& req, const wire::ReadWaitParams& p) {
  const Mark* m = marks_.find(p.SessionID);
  if (m == nullptr || !m->followed) return false;
  if (p.MaxBytes && *p.MaxBytes < 0) {
    refuse(c, req, pluginapi::CodeInvalid, "max_bytes 不得为负数");
    return true;
  }
  const size_t max = !p.MaxBytes || *p.MaxBytes == 0 ? kDefaultRead
                                                     : std::min(static_cast<size_t>(*p.MaxBytes), kMaxRead);
  const OutputRing& out = m->out;
  const bool viewer = c.session == p.SessionID;
  if (viewer) c.readAt = Clock::now();
  const uint64_t from = p.Cursor ? *p.Cursor : viewer && c.shown ? *c.shown : out.end();
  if (from > out.end()) {
    refuse(c, req, pluginapi::CodeInvalid,
           fmt::format("terminal: 参数非法: 读游标 {} 超过当前偏移 {}", from, out.end()));
  } else if (from < out.oldest()) {
    refuse(c, req, pluginapi::CodeConflict,
           fmt::format("terminal: 读游标已过期: 游标 {} 早于可补读下界 {}（当前偏移 {}），请重新对齐", from,
                       out.oldest(), out.end()));
  } else if (from == out.end() && !m->ended && p.WaitMs > 0) {
    // Its earlier read that still waits is answered now, with nothing.
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->conn != c.id()) continue;
      if (const Mark* was = marks_.find(it->session)) answerRead(c, it->req, it->session, *was, it->from, 0);
      waiting_.erase(it);
      break;
    }
    pluginapi::Request id;
    id.ID = req.ID;
    id.ReqID = req.ReqID;
    const auto wait = std::chrono::milliseconds(std::min(p.WaitMs, wire::kMaxReadWaitMs));
    waiting_.push_back({c.id(), std::move(id), p.SessionID, from, max, Clock::now() + wait});
  } else {
    answerRead(c, req, p.SessionID, *m, from, max);
    if (viewer) readIfReleased(p.SessionID);
  }
  return true;
}

// devhost.read: the read above, or, for a session the server does not
// follow, the plugin's, which never waits.
void Server::serveWaitRead(ClientConn& c, const pluginapi::Request& req) {
  wire::ReadWaitParams p;
  if (!decodeParams(c, req, p)) return;
  if (serveRead(c, req, p)) return;
  Job job{JobKind::Forward, c.id(), req.ID, p.SessionID, req};
  job.req.Method = fmt::format("{}read", wire::kPluginPrefix);
  job.req.Params = json::Raw{
      json::encode(terminal::ReadParams{.SessionID = p.SessionID, .Cursor = p.Cursor, .MaxBytes = p.MaxBytes})};
  ++c.requests;
  queue_.push(std::move(job));
}

// Up to `max` bytes of the output kept from `from`, with the end when they
// reach it after the session's last byte.
void Server::answerRead(ClientConn& c, const pluginapi::Request& req, const std::string& session, const Mark& m,
                        uint64_t from, size_t max) {
  terminal::ReadResult r;
  r.Data.bytes = m.out.read(from, max);
  r.Bytes = static_cast<int64_t>(r.Data.bytes.size());
  r.Cursor = from + r.Data.bytes.size();
  r.EOF_ = m.ended && r.Cursor == m.out.end();
  if (c.session == session) {
    // A read answered, a held one too, is one it asks again after.
    c.readAt = Clock::now();
    r.Replay = c.shown && from < *c.shown;
    if (!c.shown || r.Cursor > *c.shown) c.shown = r.Cursor;
  }
  answer(c, req, json::encode(r));
}

// New output of `session`, or its end: the reads waiting for it are
// answered.
void Server::wakeReads(const std::string& session) {
  const Mark* m = marks_.find(session);
  if (m == nullptr) return;
  std::erase_if(waiting_, [&](const WaitingRead& w) {
    if (w.session != session || (w.from == m->out.end() && !m->ended)) return false;
    ClientConn* c = findConn(w.conn);
    if (c == nullptr) return true;
    if (w.from < m->out.oldest()) {
      refuse(*c, w.req, pluginapi::CodeConflict,
             fmt::format("terminal: 读游标已过期: 游标 {} 早于可补读下界 {}（当前偏移 {}），请重新对齐", w.from,
                         m->out.oldest(), m->out.end()));
    } else {
      answerRead(*c, w.req, session, *m, w.from, w.max);
    }
    return true;
  });
}

// Reads that waited their time are answered with nothing.
void Server::expireReads(Clock::time_point now) {
  std::erase_if(waiting_, [&](const WaitingRead& w) {
    if (now < w.until) return false;
    ClientConn* c = findConn(w.conn);
    const Mark* m = marks_.find(w.session);
    if (c != nullptr && m != nullptr) answerRead(*c, w.req, w.session, *m, w.from, 0);
    return true;
  });
}

// `session` has gone: its waiting reads are answered as the plugin answers
// a read of a session it does not know.
void Server::endReads(const std::string& session) {
  std::erase_if(waiting_, [&](const WaitingRead& w) {
    if (w.session != session) return false;
    if (ClientConn* c = findConn(w.conn)) refuse(*c, w.req, pluginapi::CodeNotFound, "terminal: 会话不存在");
    return true;
  });
}

void Server::dropReads(uint64_t conn) {
  std::erase_if(waiting_, [&](const WaitingRead& w) { return w.conn == conn; });
}

}  // namespace devhost
