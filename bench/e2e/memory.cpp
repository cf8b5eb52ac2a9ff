// Resident memory of the plugin, as tirn.ping reports it (rss_kb): idle
// right after the hello, and with 16 sessions whose 4 MiB replay tails are
// full. The floor of the second figure is the idle figure plus the 64 MiB
// the tails hold by design; what is above it is the cost of the read path
// and the allocator.
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "e2e/child.h"
#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr int kIdleRuns = 5;
constexpr int kSessions = 16;
constexpr int64_t kTail = 4 * kMiB;

// "VmRSS: 3000 kB" style lines of /proc/<pid>/status, in KiB.
int64_t statusKB(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key + ":")) continue;
    std::istringstream s(line.substr(key.size() + 1));
    int64_t kb = 0;
    s >> kb;
    return kb;
  }
  return -1;
}

std::string mib(double kb) { return fmt::format("{:.2f} MiB", kb / 1024); }

}  // namespace

void runMemory(const Config& cfg, const Workspace& ws, Report& rep) {
  std::vector<double> idle;
  std::string breakdown;
  for (int i = 0; i < kIdleRuns; ++i) {
    auto t = Tirn::start(cfg, pluginEnv(ws, "state-mem"));
    if (!t) return rep.add({"4 memory", "idle RSS after the hello", "failed: " + t.error().text(), "", "", "", ""});
    auto kb = t->rssKB();
    if (!kb) return rep.add({"4 memory", "idle RSS after the hello", "failed: " + kb.error().text(), "", "", "", ""});
    idle.push_back(static_cast<double>(*kb));
    breakdown = fmt::format("anonymous {} KiB, file-backed {} KiB, shared memory {} KiB", statusKB(t->pid(), "RssAnon"),
                            statusKB(t->pid(), "RssFile"), statusKB(t->pid(), "RssShmem"));
    (void)t->plugin().stop();
  }
  const Stats s = summarize(idle);
  rep.add({"4 memory", "RSS idle after the hello (tirn.ping rss_kb)", mib(s.median), "", "", "≤ 4 MiB",
           verdict(s.median <= 4096)});
  rep.note("Idle RSS of the plugin, last sample: " + breakdown + ".");

  const std::string fill = ws.textFile("fill.txt", kTail + kMiB);
  const std::string prog = ws.script("fill.sh", "cat " + fill + "; exec sleep 86400");
  const int64_t want = (kTail + kMiB) + (kTail + kMiB) / 128;
  auto t = Tirn::start(
      cfg, pluginEnv(ws, "state-mem16", {"TIRN_TERMINAL_REPLAY_BYTES=4194304", "TIRN_TERMINAL_MAX_SESSIONS=16"}));
  if (!t) return rep.add({"4 memory", "RSS with 16 full tails", "failed: " + t.error().text(), "", "", "", ""});
  std::vector<std::string> sids;
  for (int i = 0; i < kSessions; ++i) {
    auto sid = t->create(prog);
    if (!sid) return rep.add({"4 memory", "RSS with 16 full tails", "failed: " + sid.error().text(), "", "", "", ""});
    sids.push_back(*sid);
  }
  const auto until = Clock::now() + cfg.runLimit;
  for (const auto& sid : sids) {
    int64_t got = 0;
    while (got < want) {
      if (Clock::now() > until)
        return rep.add({"4 memory", "RSS with 16 full tails", "failed: timed out filling the tails", "", "", "", ""});
      auto c = t->read(sid, kMiB);
      if (!c) return rep.add({"4 memory", "RSS with 16 full tails", "failed: " + c.error().text(), "", "", "", ""});
      got += static_cast<int64_t>(c->data.size());
    }
  }
  auto kb = t->rssKB();
  if (!kb) return rep.add({"4 memory", "RSS with 16 full tails", "failed: " + kb.error().text(), "", "", "", ""});
  const double floorKB = s.median + kSessions * kTail / 1024.0;
  rep.add({"4 memory", "RSS with 16 sessions, 4 MiB tails full", mib(static_cast<double>(*kb)),
           mib(floorKB) + " (idle + 16 × 4 MiB)", fmtRatio(static_cast<double>(*kb) / floorKB), "", ""});
  rep.note(fmt::format("With 16 full tails: anonymous {} KiB of {} KiB resident.", statusKB(t->pid(), "RssAnon"), *kb));
  for (const auto& sid : sids) (void)t->close(sid);
}

}  // namespace e2e
