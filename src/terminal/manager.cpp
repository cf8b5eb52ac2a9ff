#include "terminal/manager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "terminal/shell.h"

namespace terminal {
namespace {

constexpr int64_t kMaxIO = 1048576;

}  // namespace

std::unique_ptr<Manager> Manager::New(Options opts, ManagerDeps deps) {
  return std::make_unique<Manager>(Token{}, std::move(opts), std::move(deps));
}

Manager::Manager(Token, Options opts, ManagerDeps deps)
    : deps_(std::move(deps)),
      opts_(normalizeOptions(std::move(opts))),
      history_(newHistory(opts_.History, deps_.now)) {}

Manager::Expired Manager::sweepLocked() {
  Expired expired;
  if (opts_.IdleTimeout.count() <= 0) return expired;
  const base::Time t = deps_.now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (base::sub(t, it->second->lastActiveTime()) > opts_.IdleTimeout) {
      expired.push_back(it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

void Manager::closeSessions(const Expired& list) {
  // All terminals are hung up before any kill, so the shells pass the
  // hang-up on and exit side by side within one grace.
  for (const auto& s : list) s->hangUp();
  const auto graceEnd = std::chrono::steady_clock::now() + Session::hangupGrace;
  for (const auto& s : list) {
    s->Close(graceEnd);
    history_->SessionClosed(s->id);
  }
}

// The store keeps its own last failure for "storage_error": a flush that
// fails is reported there, not to the caller whose request triggered it.
void Manager::flushHistory() { (void)history_->Flush(); }

void Manager::finishSweep(const Expired& expired) {
  closeSessions(expired);
  if (!expired.empty()) flushHistory();
}

base::Result<std::shared_ptr<Session>> Manager::session(std::string_view clientID, std::string_view sessionID) {
  Expired expired;
  base::Result<std::shared_ptr<Session>> out = base::fail(ErrSessionNotFound);
  {
    const base::MutexLock lock(mu_);
    expired = sweepLocked();
    if (auto it = sessions_.find(sessionID); it != sessions_.end()) {
      if (auto s = it->second->checkOwner(clientID); !s) {
        out = base::fail(s.error());
      } else {
        it->second->markActive(deps_.now());
        out = it->second;
      }
    }
  }
  finishSweep(expired);
  return out;
}

base::Result<Info> Manager::Create(const Context& ctx, std::string_view clientID, std::string_view shell, int64_t cols,
                                   int64_t rows) {
  if (auto e = ctxError(ctx)) return base::fail(e);
  if (auto s = validateSize(cols, rows); !s) return base::fail(s.error());
  auto owner = normalizeClientID(clientID);
  if (!owner) return base::fail(owner.error());
  auto path = resolveShell(shell, opts_.Shell);
  if (!path) return base::fail(path.error());

  Expired expired;
  base::Result<Info> out = base::fail(ErrSessionLimit);
  bool limited = false;
  {
    const base::MutexLock lock(mu_);
    expired = sweepLocked();
    if (std::cmp_greater_equal(sessions_.size(), opts_.MaxSessions)) {
      limited = true;
    } else if (auto id = deps_.ids(); !id) {
      out = base::fail(base::wrap(ErrPTYIO, "生成会话 id: " + id.error().text()));
    } else if (auto pair = deps_.open(); !pair) {
      out = base::fail(pair.error().is(ErrPTYUnsupported) ? ErrPTYUnsupported
                                                          : base::wrap(ErrPTYIO, "打开 PTY: " + pair.error().text()));
    } else {
      const base::Time created = deps_.now();
      auto s = startSession({.id = *id,
                             .owner = *owner,
                             .shell = *path,
                             .home = opts_.HomeDir,
                             .cols = cols,
                             .rows = rows,
                             .tailCap = opts_.ReplayBytes,
                             .createdAt = created,
                             .pair = std::move(*pair)});
      if (!s) {
        out = base::fail(s.error());
      } else {
        sessions_.emplace(*id, *s);
        out = (*s)->info();
      }
    }
  }
  if (limited) {
    // At the limit the history is flushed even when nothing expired.
    closeSessions(expired);
    flushHistory();
    return out;
  }
  if (out) {
    history_->SessionOpened(out->SessionID);
    finishSweep(expired);
  } else {
    closeSessions(expired);
  }
  return out;
}

base::Result<OutputChunk> Manager::Read(const Context& ctx, std::string_view clientID, std::string_view sessionID,
                                        std::optional<uint64_t> cursor, int64_t max) {
  if (auto e = ctxError(ctx)) return base::fail(e);
  if (max <= 0) max = opts_.ReadChunk;
  auto client = normalizeClientID(clientID);
  if (!client) return base::fail(client.error());
  max = std::min(max, kMaxIO);
  auto s = session(*client, sessionID);
  if (!s) return base::fail(s.error());
  return (*s)->read(cursor, max);
}

WriteOutcome Manager::Write(const Context& ctx, std::string_view clientID, std::string_view sessionID,
                            std::string_view data) {
  if (auto e = ctxError(ctx)) return {0, e};
  if (data.empty()) return {};
  if (static_cast<int64_t>(data.size()) > kMaxIO)
    return {0, base::wrap(ErrInvalidArgument, fmt::format("单次写入上限 {} 字节", kMaxIO))};
  auto client = normalizeClientID(clientID);
  if (!client) return {0, client.error()};
  auto s = session(*client, sessionID);
  if (!s) return {0, s.error()};
  // Input typed while the terminal hides it (a password prompt: canonical
  // mode with echo off) is written but never recorded.
  const bool secret = (*s)->echoOffCanonical();
  const auto [written, err] = (*s)->write(data, std::chrono::steady_clock::now, opts_.WriteBudget);
  // The bytes were written whatever the store says; a failed record shows
  // in "storage_error".
  if (written > 0 && !secret)
    (void)history_->Append(sessionID, *client, data.substr(0, static_cast<size_t>(written)), deps_.now());
  return {written, err};
}

base::Status Manager::Resize(const Context& ctx, std::string_view clientID, std::string_view sessionID, int64_t cols,
                             int64_t rows) {
  if (auto e = ctxError(ctx)) return base::fail(e);
  if (auto s = validateSize(cols, rows); !s) return s;
  auto client = normalizeClientID(clientID);
  if (!client) return base::fail(client.error());
  auto s = session(*client, sessionID);
  if (!s) return base::fail(s.error());
  return (*s)->resize(cols, rows);
}

base::Result<AttachInfo> Manager::Attach(const Context& ctx, std::string_view clientID, std::string_view sessionID,
                                         std::optional<uint64_t> cursor) {
  if (auto e = ctxError(ctx)) return base::fail(e);
  auto client = normalizeClientID(clientID);
  if (!client) return base::fail(client.error());
  auto s = session(*client, sessionID);
  if (!s) return base::fail(s.error());
  if (cursor) {
    const auto [offset, lower] = (*s)->cursorState();
    if (*cursor > offset)
      return base::fail(base::wrap(ErrInvalidArgument, fmt::format("读游标 {} 超过当前偏移 {}", *cursor, offset)));
    if (*cursor < lower)
      return base::fail(base::wrap(ErrCursorExpired,
                                   fmt::format("游标 {} 早于可补读下界 {}（当前偏移 {}）", *cursor, lower, offset)));
  }
  AttachInfo a = (*s)->attach(deps_.now());
  if (auto last = base::parseRFC3339(a.Info.LastActive))
    a.IdleExpiresAt = base::formatRFC3339(last->add(opts_.IdleTimeout));
  return a;
}

base::Status Manager::Close(const Context& ctx, std::string_view clientID, std::string_view sessionID) {
  if (auto e = ctxError(ctx)) return base::fail(e);
  auto client = normalizeClientID(clientID);
  if (!client) return base::fail(client.error());
  Expired expired;
  std::shared_ptr<Session> found;
  base::Status owned;
  {
    const base::MutexLock lock(mu_);
    expired = sweepLocked();
    if (auto it = sessions_.find(sessionID); it != sessions_.end()) {
      owned = it->second->checkOwner(*client);
      if (owned) {
        found = it->second;
        sessions_.erase(it);
      }
    }
  }
  finishSweep(expired);
  if (!owned) return owned;
  if (!found) return base::fail(ErrSessionNotFound);
  found->Close();
  history_->SessionClosed(found->id);
  flushHistory();
  return {};
}

std::vector<Info> Manager::List(std::string_view clientID) {
  std::vector<Info> out;
  Expired expired;
  {
    const base::MutexLock lock(mu_);
    expired = sweepLocked();
    for (const auto& [id, s] : sessions_) {
      Info i = s->info();
      if (clientID.empty() || i.ClientID == clientID) out.push_back(std::move(i));
    }
  }
  finishSweep(expired);
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) {
    return a.CreatedAt != b.CreatedAt ? a.CreatedAt < b.CreatedAt : a.SessionID < b.SessionID;
  });
  return out;
}

void Manager::CloseAll() {
  Expired all;
  {
    const base::MutexLock lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(std::move(s));
    sessions_.clear();
  }
  closeSessions(all);
  (void)history_->Close();  // recorded by the store; nothing is left to tell
}

}  // namespace terminal
