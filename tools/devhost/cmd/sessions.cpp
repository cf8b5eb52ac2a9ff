#include "devhost/cmd/sessions.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "devhost/cli/report.h"
#include "devhost/cmd/exec.h"

namespace devhost {

namespace {

std::optional<int64_t> unixNanos(const std::string& rfc3339) {
  if (rfc3339.empty()) return std::nullopt;
  auto t = base::parseRFC3339(rfc3339);
  if (!t) return std::nullopt;
  return t->unixNanos();
}

// "45s", "2m05s", "1h02m", "3d04h".
std::string idleText(int64_t seconds) {
  seconds = std::max<int64_t>(seconds, 0);
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  if (seconds < 86400) return fmt::format("{}h{:02}m", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{}d{:02}h", seconds / 86400, seconds % 86400 / 3600);
}

std::map<std::string, wire::SessionRecord> byID(const std::vector<wire::SessionRecord>& records) {
  std::map<std::string, wire::SessionRecord> out;
  for (const auto& r : records) out.emplace(r.SessionID, r);
  return out;
}

// A client for a subcommand that needs a running server; nullopt after
// saying why there is none, with `status` set to the exit status.
std::optional<Client> existing(const Options& opts, std::string_view noServer, int noServerStatus, int& status) {
  auto c = Client::connect(clientOptions(opts, Reach::ExistingOnly));
  if (c) return std::move(*c);
  const bool none = c.error().is(ErrNoServer);
  report(none ? std::string(noServer) : c.error().text());
  status = none ? noServerStatus : 1;
  return std::nullopt;
}

// The size of a session started detached, until a client shows it.
constexpr int kDetachedCols = 80;
constexpr int kDetachedRows = 24;

base::Error noSuchSession(std::string_view target) {
  return base::Error::make(fmt::format("no session {} (tirn-devhost ls lists them)", base::quote(target)));
}

}  // namespace

base::Result<std::vector<ListedSession>> listSessions(Client& c) {
  auto list = c.list();
  if (!list) return base::fail(list.error());
  // Asked after the list, whose answer brings the server's marks in line.
  auto marks = c.sessions();
  if (!marks) return base::fail(marks.error());
  const auto known = byID(*marks);
  std::vector<ListedSession> out;
  out.reserve(list->size());
  for (auto& info : *list) {
    ListedSession s{std::move(info), 0, std::nullopt};
    if (auto m = known.find(s.info.SessionID); m != known.end()) {
      s.number = m->second.Number;
      s.mark = m->second;
    }
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<terminal::Info> pickSession(Client& c, const std::string& target, Pick how) {
  auto list = listSessions(c);
  if (!list) return base::fail(list.error());
  if (list->empty()) return base::fail(base::Error::make("no sessions are open"));
  if (target.empty()) {
    if (how == Pick::Required) return base::fail(base::Error::make("no session given"));
    const ListedSession* best = &list->back();
    std::optional<int64_t> bestLeft;
    for (const auto& s : *list) {
      const auto left = s.mark ? unixNanos(s.mark->DetachedAt) : std::nullopt;
      if (left && (!bestLeft || *left > *bestLeft)) {
        best = &s;
        bestLeft = left;
      }
    }
    return best->info;
  }
  for (const auto& s : *list)
    if (s.info.SessionID == target) return s.info;
  if (auto n = base::parseInt64(target); n && *n > 0)
    for (const auto& s : *list)
      if (s.number == *n) return s.info;
  for (const auto& s : *list)
    if (s.mark && !s.mark->Name.empty() && s.mark->Name == target) return s.info;
  return base::fail(noSuchSession(target));
}

int runList(const Options& opts) {
  int status = 0;
  auto c = existing(opts, "no sessions (no server is running)", 0, status);
  if (!c) return status;
  auto list = listSessions(*c);
  if (!list) {
    report(c->describe(list.error()));
    return 1;
  }
  if (list->empty()) {
    report("no sessions");
    return 0;
  }
  const int64_t now = base::now().unixNanos();
  size_t nameWidth = 4;
  for (const ListedSession& l : *list)
    if (l.mark) nameWidth = std::max(nameWidth, l.mark->Name.size());
  std::string out =
      fmt::format("{:<3}{:<20}{:<{}}  {:<10}{:<8}{}\n", "N", "ID", "NAME", nameWidth, "SIZE", "IDLE", "STATE");
  for (const ListedSession& l : *list) {
    const terminal::Info& s = l.info;
    const int64_t attached = l.mark ? l.mark->Attached : 0;
    std::string state = attached == 0   ? "detached"
                        : attached == 1 ? "attached"
                                        : fmt::format("attached ({} clients)", attached);
    if (s.EOF_ || (l.mark && l.mark->Ended)) state = "ended";
    const auto since = unixNanos(l.mark ? l.mark->LastInput : s.CreatedAt);
    const std::string idle = since ? idleText((now - *since) / 1000000000) : "?";
    const std::string number = l.number > 0 ? std::to_string(l.number) : "-";
    const std::string name = l.mark && !l.mark->Name.empty() ? l.mark->Name : "-";
    const std::string title = l.mark ? base::escapeUnprintable(l.mark->Title) : "";
    out += fmt::format("{:<3}{:<20}{:<{}}  {:<10}{:<8}{}{}{}\n", number, base::escapeUnprintable(s.SessionID), name,
                       nameWidth, fmt::format("{}x{}", s.Cols, s.Rows), idle, state, title.empty() ? "" : "  ", title);
  }
  fmt::print("{}", out);
  return 0;
}

int runKill(const Options& opts) {
  int status = 1;
  auto c = existing(opts, "no server is running, so no session to kill", 1, status);
  if (!c) return status;
  auto s = pickSession(*c, opts.target, Pick::Required);
  if (!s) {
    report(c->describe(s.error()));
    return 1;
  }
  if (auto st = c->close(s->SessionID); !st) {
    report(c->describe(st.error()));
    return 1;
  }
  return 0;
}

int runRename(const Options& opts) {
  int status = 1;
  auto c = existing(opts, "no server is running, so no session to rename", 1, status);
  if (!c) return status;
  auto s = pickSession(*c, opts.target, Pick::Required);
  if (!s) {
    report(c->describe(s.error()));
    return 1;
  }
  if (auto st = c->rename(s->SessionID, opts.name); !st) {
    report(c->describe(st.error()));
    return 1;
  }
  return 0;
}

wire::NextSessionParams nextSessionOf(const Options& opts) { return {opts.name, opts.title, opts.execArgs}; }

base::Result<terminal::CreateResult> createSession(Client& c, const Options& opts, int cols, int rows) {
  wire::NextSessionParams next = nextSessionOf(opts);
  const bool typed = c.server().PluginHome && !next.Command.empty();
  if (typed) next.Command.clear();
  if (!next.Name.empty() || !next.Title.empty() || !next.Command.empty())
    if (auto st = c.nextSession(next); !st) return base::fail(st.error());
  auto info = c.create(cols, rows);
  if (!info || !typed) return info;
  if (auto w = c.write(info->SessionID, "exec " + shellJoin(opts.execArgs) + "\n"); !w) return base::fail(w.error());
  return info;
}

int runNewDetached(const Options& opts) {
  auto c = Client::connect(clientOptions(opts));
  if (!c) {
    report(c.error().text());
    return 1;
  }
  auto info = createSession(*c, opts, kDetachedCols, kDetachedRows);
  if (!info) {
    report(c->describe(info.error()));
    return 1;
  }
  auto marks = c->sessions();
  if (!marks) {
    report(c->describe(marks.error()));
    return 1;
  }
  for (const auto& m : *marks)
    if (m.SessionID == info->SessionID) fmt::print("{}\n", m.Number);
  (void)std::fflush(stdout);
  c->disconnect();
  return 0;
}

int runKillServer(const Options& opts) {
  int status = 1;
  auto c = existing(opts, "no server is running", 1, status);
  if (!c) return status;
  if (auto st = c->stopServer(); !st) {
    report(c->describe(st.error()));
    return 1;
  }
  return 0;
}

}  // namespace devhost
