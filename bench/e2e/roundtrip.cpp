// Request round trip: tirn.ping and a terminal.read on a session that never
// prints, against a raw Unix-socket echo server answering frames of exactly
// the same request and response sizes.
//
// Both are driven by the same host code (pluginapi's FdWriter/FdReader with
// a deadline, as host::Plugin uses them) sending a prepared frame and
// reading the answer whole, so the figures differ only in what the serving
// process does. The full src/host call (JSON encoding and decoding on the
// host side included) is reported beside them. Samples are taken in
// alternating blocks so that both sides see the same machine.
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "e2e/child.h"
#include "e2e/harness.h"
#include "e2e/wire.h"
#include "pluginapi/frame.h"

namespace e2e {
namespace {

constexpr int kBlocks = 10;
constexpr auto kWait = std::chrono::seconds(10);

// One round trip on a connected stream through pluginapi's readers and
// writers; returns the response payload's size, or -1.
int64_t exchange(int fd, const std::string& frame) {
  pluginapi::FdWriter w(fd);
  w.setDeadline(Clock::now() + kWait);
  if (w.write(frame.data(), frame.size()).err) return -1;
  pluginapi::FdReader r(fd);
  r.setDeadline(Clock::now() + kWait);
  auto got = pluginapi::ReadFrame(r, pluginapi::MaxFrameBytes);
  return got ? static_cast<int64_t>(got->size()) : -1;
}

using Exchange = std::function<int64_t(const std::string&)>;

// Times `n` exchanges of `frame`; appends nanoseconds to `out`.
bool timeExchanges(const Exchange& ex, const std::string& frame, int n, std::vector<double>& out) {
  for (int i = 0; i < n; ++i) {
    const int64_t t0 = monoNs();
    if (ex(frame) < 0) return false;
    out.push_back(static_cast<double>(monoNs() - t0));
  }
  return true;
}

base::Result<base::UniqueFd> connectUnix(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  const auto until = Clock::now() + kWait;
  for (;;) {
    base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return base::fail(base::pathError("socket", path, errno));
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return s;
    if (Clock::now() > until) return base::fail(base::pathError("connect", path, errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A request payload of `size` bytes that tells the echo server to answer
// with `reply` bytes.
std::string echoRequest(size_t size, int64_t reply) {
  std::string p = std::to_string(reply);
  p.resize(std::max(size, p.size() + 1), ' ');
  return framed(p);
}

struct Pair {
  std::string name;
  std::string tirnFrame;
  std::vector<double> tirn, echo;
  int64_t reqBytes = 0, respBytes = 0;
};

}  // namespace

void runRoundTrip(const Config& cfg, const Workspace& ws, Report& rep) {
  auto t = Tirn::start(cfg, pluginEnv(ws, "state-rtt"));
  if (!t) {
    rep.add({"2 round trip", "tirn.ping", "failed: " + t.error().text(), "", "", "", ""});
    return;
  }
  auto sid = t->create(ws.script("idle.sh", "exec sleep 86400"));
  if (!sid) {
    rep.add({"2 round trip", "terminal.read", "failed: " + sid.error().text(), "", "", "", ""});
    return;
  }
  const std::string readParams = R"({"session_id":")" + *sid + "\"";
  std::vector<Pair> pairs = {
      {"tirn.ping", R"({"type":"request","id":"h-1","req_id":"r-1","method":"tirn.ping"})"},
      {"idle terminal.read (default max)",
       R"({"type":"request","id":"h-2","req_id":"r-2","method":"terminal.read","params":)" + readParams + "}}"},
      {"idle terminal.read (max_bytes 1 MiB)",
       R"({"type":"request","id":"h-3","req_id":"r-3","method":"terminal.read","params":)" + readParams +
           R"(,"max_bytes":1048576}})"},
  };
  host::Plugin& p = t->plugin();
  const Exchange viaPlugin = [&](const std::string& frame) -> int64_t {
    if (!p.sendBytes(frame)) return -1;
    auto got = p.readFrame();
    return got ? static_cast<int64_t>(got->size()) : -1;
  };
  for (auto& pr : pairs) {
    pr.reqBytes = static_cast<int64_t>(pr.tirnFrame.size());
    pr.tirnFrame = framed(pr.tirnFrame);
    pr.respBytes = viaPlugin(pr.tirnFrame);
  }

  const std::string sock = ws.dir.file("echo.sock");
  Spawn s;
  s.argv = {cfg.raw, "echo", sock};
  s.env = inheritedEnv();
  auto echo = Child::start(s);
  if (!echo) return rep.add({"2 round trip", "raw echo", "", "failed: " + echo.error().text(), "", "", ""});
  auto conn = connectUnix(sock);
  if (!conn) return rep.add({"2 round trip", "raw echo", "", "failed: " + conn.error().text(), "", "", ""});
  const Exchange viaEcho = [&](const std::string& frame) { return exchange(conn->get(), frame); };

  // The whole host path for tirn.ping: a fresh request record, JSON out,
  // JSON back in; timed in the same blocks as the prepared frames.
  std::vector<double> full;
  const Exchange viaCall = [&](const std::string&) -> int64_t { return p.call("tirn.ping") ? 0 : -1; };
  const int per = std::max(1, cfg.rttSamples / kBlocks);
  bool ok = true;
  for (auto& pr : pairs) {
    const bool isPing = &pr == pairs.data();
    const std::string echoFrame = echoRequest(static_cast<size_t>(pr.reqBytes), pr.respBytes);
    std::vector<double> warm;
    ok = ok && timeExchanges(viaPlugin, pr.tirnFrame, per / 4 + 1, warm) &&
         timeExchanges(viaEcho, echoFrame, per / 4 + 1, warm);
    for (int b = 0; b < kBlocks && ok; ++b) {
      ok = timeExchanges(viaPlugin, pr.tirnFrame, per, pr.tirn) && timeExchanges(viaEcho, echoFrame, per, pr.echo);
      if (isPing) ok = ok && timeExchanges(viaCall, "", per, full);
    }
  }
  conn->reset();
  echo->waitExited(kWait);
  if (!ok) {
    rep.add({"2 round trip", "round trips", "failed: a request got no answer", "", "", "", ""});
    return;
  }

  const Stats ping = summarize(pairs[0].tirn);
  for (const auto& pr : pairs) {
    const Stats a = summarize(pr.tirn), b = summarize(pr.echo);
    const std::string sizes = fmt::format("raw echo, {}+{} B frames", pr.reqBytes + 4, pr.respBytes + 4);
    const bool isPing = &pr == pairs.data();
    rep.add({"2 round trip", pr.name + " median", fmtNs(a.median), fmtNs(b.median) + " (" + sizes + ")",
             fmtRatio(a.median / b.median), isPing ? "≤ 1.5×" : "", isPing ? verdict(a.median <= 1.5 * b.median) : ""});
    rep.add({"2 round trip", pr.name + " p99", fmtNs(a.p99), fmtNs(b.p99), fmtRatio(a.p99 / b.p99), "", ""});
  }
  const Stats idle = summarize(pairs[1].tirn);
  rep.add({"2 round trip", "idle terminal.read vs tirn.ping (median)", fmtNs(idle.median),
           fmtNs(ping.median) + " (tirn.ping)", fmtRatio(idle.median / ping.median), "≤ 1.5×",
           verdict(idle.median <= 1.5 * ping.median)});
  const Stats f = summarize(full);
  rep.add({"2 round trip", "tirn.ping through src/host call() (JSON both ways) median", fmtNs(f.median),
           fmtNs(ping.median) + " (prepared frame)", fmtRatio(f.median / ping.median), "", ""});
  (void)t->close(*sid);
}

}  // namespace e2e
