// tirn-e2e: the end-to-end performance harness. Runs every section in one
// process on one machine, loopback only, each run bounded in time, and
// writes the table (see harness.h and the section files).
//
//   tirn-e2e [--quick] [--only bulk,bulk-content,rtt,keys,memory,startup,attached]
//            [--out DIR] [--bulk-mib N] [--runs N]
//            [--paths tirn,raw,script,tmux,sshd,exec]
//            [--contents text,zeros,random] [--plugin PATH] [--devhost PATH]
//            [--label TEXT]
//
// --quick shrinks every sample count for a smoke run and, unless --out is
// given, writes into the build tree instead of bench/results. --bulk-mib
// and --runs apply to both bulk sections.
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "e2e/harness.h"

namespace {

int usage() {
  fmt::print(stderr,
             "usage: tirn-e2e [--quick] [--only bulk,bulk-content,rtt,keys,memory,startup,attached] [--out DIR] "
             "[--bulk-mib N] [--runs N] [--paths tirn,raw,script,tmux,sshd,exec] [--contents text,zeros,random] "
             "[--plugin PATH] [--devhost PATH] [--label TEXT]\n");
  return 2;
}

std::set<std::string> splitList(const std::string& list) {
  std::set<std::string> out;
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = std::min(list.find(',', start), list.size());
    out.insert(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// The 1-minute load average: other work on the machine moves every figure.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "unknown" : one;
}

// The whole harness ends, whatever hangs: a watchdog alarm far above the
// sum of the per-run bounds.
void onAlarm(int) {
  const char msg[] = "e2e: the harness outlived its overall bound; giving up\n";
  ssize_t ignored = ::write(2, msg, sizeof msg - 1);
  (void)ignored;
  ::_exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  e2e::Config cfg;
  cfg.plugin = TIRN_BINARY_DIR "/tirn-terminal";
  cfg.raw = TIRN_BINARY_DIR "/bench/tirn-e2e-raw";
  cfg.devhost = TIRN_BINARY_DIR "/tirn-devhost";
  cfg.outDir = TIRN_SOURCE_DIR "/bench/results";
  cfg.chartScript = TIRN_SOURCE_DIR "/bench/e2e/bulk_chart.gp";
  std::string label = "tirn-e2e";
  bool quick = false, outGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(usage());
      return argv[++i];
    };
    if (a == "--quick") {
      quick = true;
    } else if (a == "--only") {
      cfg.only = splitList(next());
    } else if (a == "--paths") {
      cfg.paths = splitList(next());
    } else if (a == "--contents") {
      cfg.contents = splitList(next());
    } else if (a == "--out") {
      cfg.outDir = next();
      outGiven = true;
    } else if (a == "--bulk-mib") {
      cfg.bulkBytes = std::stoll(next()) * e2e::kMiB;
    } else if (a == "--runs") {
      cfg.bulkRuns = std::stoi(next());
    } else if (a == "--plugin") {
      cfg.plugin = next();
    } else if (a == "--devhost") {
      cfg.devhost = next();
    } else if (a == "--label") {
      label = next();
    } else {
      return usage();
    }
  }
  if (quick) {
    cfg.bulkBytes = std::min<int64_t>(cfg.bulkBytes, 32 * e2e::kMiB);
    cfg.bulkRuns = 1;
    cfg.rttSamples = 2000;
    cfg.echoSamples = 300;
    cfg.startRuns = 5;
    if (!outGiven) cfg.outDir = TIRN_BINARY_DIR "/bench";
  }
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGALRM, onAlarm);
  ::alarm(3600);

  auto dir = host::TempDir::create("tirn-e2e-");
  if (!dir) {
    fmt::print(stderr, "e2e: {}\n", dir.error().text());
    return 1;
  }
  e2e::Workspace ws{std::move(*dir), ""};
  ws.home = ws.dir.file("home");
  ::mkdir(ws.home.c_str(), 0700);
  const std::string runLine = fmt::format(
      "{}; {} MiB bulk × {} runs, {} round trips and {} keystrokes per figure, "
      "{} starts",
      label, cfg.bulkBytes / e2e::kMiB, cfg.bulkRuns, cfg.rttSamples, cfg.echoSamples, cfg.startRuns);
  const std::string loadBefore = loadAverage();
  e2e::Report rep;
  const std::pair<const char*, void (*)(const e2e::Config&, const e2e::Workspace&, e2e::Report&)> sections[] = {
      {"bulk", e2e::runBulk},        {"bulk-content", e2e::runBulkContent},
      {"rtt", e2e::runRoundTrip},    {"keys", e2e::runKeystroke},
      {"memory", e2e::runMemory},    {"startup", e2e::runStartup},
      {"attached", e2e::runAttached}};
  for (const auto& [name, run] : sections) {
    if (!cfg.wants(name)) continue;
    fmt::print(stderr, "e2e: {}\n", name);
    run(cfg, ws, rep);
  }
  const bool written = e2e::writeReport(
      cfg, rep, runLine + fmt::format("; load average {} at the start, {} at the end", loadBefore, loadAverage()));
  // Orphans handed to the harness as subreaper (a tmux server that did not
  // go) are ended with it.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return written ? 0 : 1;
}
