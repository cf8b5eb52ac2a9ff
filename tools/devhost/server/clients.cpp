// The server's side of its clients: accepting them (this user's only),
// reading their requests, routing each (the plugin's methods to the queue,
// but reads of the output the server keeps, served_reads.cpp; the server's
// own to own_methods.cpp), answering, and removing a client
// that has gone together with its waiting requests, what it showed and its
// web console.
#include <utility>

#include <fmt/format.h>

#include "devhost/common/server_wire.h"
#include "devhost/server/server_loop.h"
#include "pluginapi/errors.h"

namespace devhost {

namespace {

// The session a request names, when it names one.
std::string sessionOf(const json::Raw& params) {
  wire::SessionParams p;
  if (params.empty() || !json::decode(params.text, p)) return "";
  return p.SessionID;
}

}  // namespace

ClientConn* Server::findConn(uint64_t id) {
  auto it = conns_.find(id);
  return it == conns_.end() || it->second.gone() ? nullptr : &it->second;
}

void Server::acceptAll() {
  for (;;) {
    auto fd = listener_.acceptPending();
    if (!fd) {
      log_.warn("accept failed", {{"error", fd.error().text()}});
      unixRest_.failed(fd.error().errnoCode(), Clock::now());
      return;
    }
    if (!*fd) return;
    auto peer = peerCred(fd->get());
    if (!peer) {
      log_.warn("refused a connection", {{"error", peer.error().text()}});
      continue;
    }
    if (peer->uid != ::getuid()) {
      log_.warn("refused a connection from another user", {{"uid", std::to_string(peer->uid)}},
                {{"pid", std::to_string(peer->pid)}});
      continue;
    }
    const uint64_t id = ++connSeq_;
    log_.info("client connected", {{"client", std::to_string(id)}, {"pid", std::to_string(peer->pid)}});
    touch(conns_.emplace(id, ClientConn(id, std::move(*fd), *peer)).first->second);
  }
}

// `c` is looked at before the next wait: what it is watched for may change.
void Server::touch(ClientConn& c) {
  if (c.touched) return;
  c.touched = true;
  touched_.push_back(c.id());
}

void Server::touch(uint64_t id) {
  if (auto it = conns_.find(id); it != conns_.end()) touch(it->second);
}

// Removes the clients that have gone, with their waiting requests; what
// they showed counts as left. The memory of their buffers goes back to
// the system soon (trimSoon).
void Server::reap() {
  flushAnswers();  // none of them may point at a client removed here
  bool removed = false;
  for (auto it = conns_.begin(); it != conns_.end();) {
    ClientConn& c = it->second;
    if (!c.gone()) {
      ++it;
      continue;
    }
    const size_t dropped = queue_.drop(c.id());
    log_.info("client left", {{"client", std::to_string(c.id())},
                              {"why", c.whyGone()},
                              {"forwarded", std::to_string(c.requests - dropped)},
                              {"dropped", std::to_string(dropped)}});
    dropReads(c.id());
    hide(c);
    sizes_.forget(c.id());
    consoles_.stopOf(c.id());
    poller_.forget(c.fd());
    it = conns_.erase(it);
    removed = true;
  }
  reapConsoles();
  if (removed) trimSoon();
}

// A client with its most requests waiting, whole frames received that wait
// for room (held), or answers unread is not read: its socket fills and
// holds it back. What it sent and the server has not routed counts, so
// that a client that pipelines thousands of requests and reads its answers
// is served in full, a few at a time, in bounded memory.
bool Server::paused(const ClientConn& c) const {
  return c.held || !roomToQueue(c) || c.unread() > ClientConn::kPauseUnread;
}

bool Server::roomToQueue(const ClientConn& c) const {
  return queue_.queued(c.id()) < kMaxQueued && queue_.queuedBytes(c.id()) < kMaxQueuedBytes;
}

// A client's requests go to the plugin only while its unread answers
// leave room: else each answer would only add to what it does not read.
// Nothing more of a client that has gone goes at all.
bool Server::roomForAnswers(uint64_t owner) {
  if (serverOwned(owner)) return true;
  const ClientConn* c = findConn(owner);
  return c != nullptr && c->unread() <= ClientConn::kPauseUnread;
}

// Routes the whole frames received while the client has room for more
// waiting requests and for answers (the server answers some itself, at
// once); the rest stay in its buffer until it has (held).
void Server::routeWhileRoom(ClientConn& c) {
  while (!c.gone()) {
    if (!roomToQueue(c) || c.unread() > ClientConn::kPauseUnread) {
      if (c.pending() > 0 && !c.held) {
        c.held = true;
        held_.push_back(c.id());
      }
      return;
    }
    auto payload = c.next();
    if (!payload) return;
    route(c, *payload);
  }
}

// The clients whose frames wait for room, once their queue has some; one
// whose frames are all routed is read again.
void Server::routeHeld() {
  for (uint64_t id : std::exchange(held_, {})) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    it->second.held = false;
    routeWhileRoom(it->second);
    touch(it->second);
  }
}

// Beyond the bound of all partial frames, the clients holding the most
// are dropped.
void Server::boundPartials() {
  size_t total = 0;
  for (const auto& [id, c] : conns_)
    if (!c.gone()) total += c.pending();
  while (total > kMaxPartialBytes) {
    ClientConn* most = nullptr;
    for (auto& [id, c] : conns_)
      if (!c.gone() && (most == nullptr || c.pending() > most->pending())) most = &c;
    if (most == nullptr) return;
    total -= most->pending();
    most->leave(fmt::format("its partial frames passed the bound of all clients' ({} MiB)", kMaxPartialBytes >> 20));
  }
}

void Server::route(ClientConn& c, const std::string& payload) {
  auto env = pluginapi::DecodeFrame(payload);
  if (!env) return c.badFrame(env.error());
  const pluginapi::Request* req = pluginapi::asRequest(*env);
  if (!req) return;  // only requests ask for anything
  if (req->Method.starts_with(wire::kMethodPrefix)) return serveOwn(c, *req);
  if (!req->Method.starts_with(wire::kPluginPrefix)) return refuseUnknown(c, *req);
  Job job{JobKind::Forward, c.id(), req->ID, sessionOf(req->Params), *req};
  const std::string_view verb = std::string_view(job.req.Method).substr(wire::kPluginPrefix.size());
  if (takeClosed(c, job.req, job.session, verb)) return;
  if (verb == "read") {
    terminal::ReadParams p;
    if (json::decode(job.req.Params.text, p) && serveRead(c, job.req, {p.SessionID, p.Cursor, p.MaxBytes, 0})) return;
  }
  if (verb == "resize" && takeResize(c, job.req)) return;
  if (verb == "write") activeIn(c, job.session);
  ++c.requests;
  queue_.push(std::move(job));
}

// Queues an answer; it is written with the turn's others (flushAnswers).
void Server::send(ClientConn& c, std::string_view payload) {
  touch(c);
  if (auto st = c.queue(payload); !st) {
    log_.error("answer not sent", {{"client", std::to_string(c.id())}, {"error", st.error().text()}});
    return;
  }
  if (!c.queuedForFlush && c.wantsWrite()) {
    c.queuedForFlush = true;
    unsent_.push_back(&c);
  }
}

void Server::answer(ClientConn& c, const pluginapi::Request& req, std::string result) {
  pluginapi::Response r;
  r.ID = req.ID;
  r.ReqID = req.ReqID;
  r.Result = json::Raw{std::move(result)};
  send(c, json::encode(r));
}

void Server::refuse(ClientConn& c, const pluginapi::Request& req, std::string_view code, std::string message) {
  pluginapi::Response r;
  r.ID = req.ID;
  r.ReqID = req.ReqID;
  r.Error = pluginapi::Error{std::string(code), std::move(message), {}};
  send(c, json::encode(r));
}

// As the plugin answers a method it does not know (server_wire.h).
void Server::refuseUnknown(ClientConn& c, const pluginapi::Request& req) {
  refuse(c, req, pluginapi::CodeNotFound, std::string(pluginapi::UnknownMethodPrefix) + req.Method);
}

}  // namespace devhost
