// Start-up: from the exec of the plugin to its hello frame on the host's
// socket, against a minimal program that connects and writes one frame of
// the same size (the floor that exec, the dynamic loader and connect set);
// and from terminal.create to the first byte of the shell's output (its
// prompt), against the same login shell started on a bare pseudo-terminal.
#include <fmt/format.h>
#include <poll.h>

#include "e2e/child.h"
#include "e2e/harness.h"
#include "e2e/rawpty.h"
#include "e2e/wire.h"
#include "host/listener.h"

namespace e2e {
namespace {

constexpr int kPromptRuns = 20;

// Starts `argv` with the socket variable set and times exec to the first
// complete frame; returns nanoseconds and the payload's size.
base::Result<std::pair<double, size_t>> timeToFrame(const Workspace& ws, std::vector<std::string> argv,
                                                    std::vector<std::string> env) {
  auto l = host::Listener::listen(ws.dir.file("hello.sock"));
  if (!l) return base::fail(l.error());
  host::setEnv(env, "TIRN_PLUGIN_SOCK", l->path());
  Spawn s;
  s.argv = std::move(argv);
  s.env = std::move(env);
  const int64_t t0 = monoNs();
  auto c = Child::start(s);
  if (!c) return base::fail(c.error());
  pollfd p{l->fd(), POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return base::fail(base::Error::make(s.argv[0] + " never connected"));
  auto conn = l->acceptPending();
  if (!conn || !*conn) return base::fail(base::Error::make("accept failed"));
  std::string payload;
  if (!readFrame(conn->get(), payload)) return base::fail(base::Error::make(s.argv[0] + " sent no frame"));
  const int64_t t1 = monoNs();
  c->reap(true);
  return std::pair{static_cast<double>(t1 - t0), payload.size()};
}

}  // namespace

void runStartup(const Config& cfg, const Workspace& ws, Report& rep) {
  std::vector<double> tirn, floor;
  const auto env = pluginEnv(ws, "state-start");
  size_t helloBytes = 0;
  for (int i = 0; i < cfg.startRuns; ++i) {
    auto a = timeToFrame(ws, {cfg.plugin}, env);
    if (!a) return rep.add({"5 start-up", "process start to hello", "failed: " + a.error().text(), "", "", "", ""});
    helloBytes = a->second;
    auto b = timeToFrame(ws, {cfg.raw, "hello", std::to_string(helloBytes)}, inheritedEnv());
    tirn.push_back(a->first);
    if (b) floor.push_back(b->first);
  }
  const Stats a = summarize(tirn), b = summarize(floor);
  rep.add({"5 start-up", "process start to hello median", fmtNs(a.median),
           fmtNs(b.median) + fmt::format(" (minimal program: exec, connect, {} B frame)", helloBytes),
           fmtRatio(a.median / b.median), "≤ 3 ms", verdict(a.median <= 3e6)});

  auto t = Tirn::start(cfg, pluginEnv(ws, "state-prompt"));
  if (!t) return rep.add({"5 start-up", "create to first prompt byte", "failed: " + t.error().text(), "", "", "", ""});
  std::vector<double> viaTirn, viaRaw;
  for (int i = 0; i < kPromptRuns; ++i) {
    const int64_t t0 = monoNs();
    auto sid = t->create();
    if (!sid)
      return rep.add({"5 start-up", "create to first prompt byte", "failed: " + sid.error().text(), "", "", "", ""});
    for (;;) {
      auto c = t->read(*sid);
      if (!c || !c->data.empty() || c->eof) break;
    }
    viaTirn.push_back(static_cast<double>(monoNs() - t0));
    (void)t->close(*sid);

    const int64_t r0 = monoNs();
    auto pty = startOnRawPty({"/bin/bash", "-l"}, shellEnv(ws));
    if (!pty) continue;
    pollfd p{pty->master.get(), POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 10000) == 1 && ::read(pty->master.get(), &byte, 1) == 1)
      viaRaw.push_back(static_cast<double>(monoNs() - r0));
    pty->child.reap(true);
  }
  const Stats c = summarize(viaTirn), d = summarize(viaRaw);
  rep.add({"5 start-up", "session create to first prompt byte median (bash -l)", fmtNs(c.median),
           fmtNs(d.median) + " (bash -l on a raw pty)", fmtRatio(c.median / d.median), "", ""});
}

}  // namespace e2e
