// Attached sessions beside tmux: how long a program that prints a lot takes
// in a tirn-devhost session shown in a terminal, what the server's screens
// cost it in processor time, and what they cost in memory.
//
// Time: one tmux server of the section's own draws every pane, 200x50. In
// it, `cat` of 32 MiB of text (the bulk section's 128-byte lines) and
// `seq 1 300000` are timed inside their shell as time(1) does (a clock
// reading before and after: until the program has handed its last byte to
// its terminal), in three places: a plain tmux pane; an attached session of
// a devhost server that keeps screens; one of a server without them
// (TIRN_DEVHOST_SCROLLBACK=off, a plain relay). The places alternate, run
// by run. The devhost server's own processor time per MiB comes from the
// same runs, read once it stands still after each.
//
// Memory: the resident size of a devhost server grows per session by what
// it keeps of it; kMemorySessions sessions at 80x24 and at 200x60 print
// 3,000 coloured lines as wide as the screen (so the 2,000 lines of
// scrollback are full), against a tmux server's growth per pane for the
// same output, with its history of 2,000 lines.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

#include "e2e/child.h"
#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr int kCols = 200, kRows = 50;
constexpr int64_t kCatBytes = 32 * kMiB;
constexpr int kSeqLines = 300000;
constexpr int kMemorySessions = 8;
constexpr int kFillLines = 3000;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Polls `cond` every few milliseconds for up to `limit`.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until `pid` has used no more than a millisecond of processor time
// in 50 ms: it has done what it was given.
void waitIdle(pid_t pid) {
  int64_t last = cpuNs(pid).value_or(0);
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t now = cpuNs(pid).value_or(0);
    if (now - last < 1'000'000) return;
    last = now;
  }
}

int64_t rssKB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return 0;
}

// A tmux server of its own on a socket in the workspace.
class Tmux {
 public:
  Tmux(const Workspace& ws, const std::string& name) : sock_(ws.dir.file(name + ".sock")), env_(shellEnv(ws)) {
    env_.emplace_back("LC_ALL=C.UTF-8");
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  ~Tmux() { (void)cmd({"kill-server"}); }

  base::Status cmd(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", sock_, "-f", "/dev/null"});
    return runQuiet(args, env_, std::chrono::seconds(10));
  }
  // A pane of `cols`x`rows` running the shell command `command`; the first
  // one starts the server.
  base::Status open(const std::string& name, int cols, int rows, const std::string& command) const {
    return cmd({"new-session", "-d", "-s", name, "-x", std::to_string(cols), "-y", std::to_string(rows), command});
  }
  // A number tmux knows: `format` (as "#{pid}") expanded for `target`.
  int64_t number(const std::string& target, const std::string& format) const {
    auto out = Pipe::make();
    if (!out) return 0;
    Spawn s;
    s.argv = {"/usr/bin/tmux", "-S", sock_, "-f", "/dev/null", "display", "-p", "-t", target, format};
    s.env = env_;
    s.out = out->write.get();
    auto c = Child::start(s);
    if (!c) return 0;
    out->write.reset();
    std::string text(64, '\0');
    const ssize_t n = ::read(out->read.get(), text.data(), text.size());
    c->waitExited(std::chrono::seconds(10));
    c->reap(true);
    return n > 0 ? std::strtoll(text.c_str(), nullptr, 10) : 0;
  }
  pid_t serverPid(const std::string& pane) const { return static_cast<pid_t>(number(pane, "#{pid}")); }
  pid_t panePid(const std::string& pane) const { return static_cast<pid_t>(number(pane, "#{pane_pid}")); }

 private:
  std::string sock_;
  std::vector<std::string> env_;
};

// The process id in the "server started" line of a devhost server's log.
pid_t devhostServerPid(const std::string& state) {
  pid_t pid = 0;
  waitFor(
      [&] {
        const std::string log = readAll(state + "/server.log");
        const size_t line = log.find("server started");
        const size_t at = line == std::string::npos ? line : log.find("pid=", line);
        if (at == std::string::npos) return false;
        pid = static_cast<pid_t>(std::strtol(log.c_str() + at + 4, nullptr, 10));
        return pid > 0;
      },
      std::chrono::seconds(20));
  return pid;
}

// The command line of a pane that shows a new tirn-devhost session whose
// shell is `shell`, of the server whose files are under `dir`.
std::string devhostPane(const Config& cfg, const std::string& dir, const std::string& shell,
                        const std::vector<std::string>& settings) {
  std::string line = fmt::format(
      "cd {0} && exec env -u TIRN_DEVHOST XDG_RUNTIME_DIR={0}/run {1} --state {0}/state "
      "--plugin {2} --set TIRN_TERMINAL_SHELL={3}",
      dir, cfg.devhost, cfg.plugin, shell);
  for (const auto& s : settings) line += " --set " + s;
  return line + " new";
}

// Ends the devhost server whose files are under `dir`, with its sessions.
void killDevhost(const Config& cfg, const Workspace& ws, const std::string& dir) {
  std::vector<std::string> env = shellEnv(ws);
  env.push_back("XDG_RUNTIME_DIR=" + dir + "/run");
  (void)runQuiet({cfg.devhost, "--state", dir + "/state", "kill-server"}, env, std::chrono::seconds(10));
}

int countFiles(const std::string& dir, const std::string& prefix) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename().string().starts_with(prefix);
  return n;
}

std::string makeDir(const std::string& dir) {
  for (const char* d : {"", "/run", "/state"}) ::mkdir((dir + d).c_str(), 0700);
  return dir;
}

// One place the jobs run in: a pane whose shell runs job.N once it is
// there and writes how long it took, in nanoseconds, to time.N.
struct Place {
  std::string name;
  std::string dir;
  pid_t server = 0;  // the devhost server; 0 for a plain pane
  // The processes whose processor time the cat runs add up: the devhost
  // server, its plugin and its client, and the tmux server.
  std::vector<std::pair<std::string, pid_t>> watched;
  std::vector<int64_t> watchedCatNs;
  int next = 1;
  std::vector<double> catNs, seqNs, catCpuNsPerMiB;
  std::string failed;

  struct Ran {
    int64_t wallNs = 0;
    std::vector<int64_t> cpuNs;  // of each watched process
  };
  // Runs `job`: its time, and the processor time of each watched process,
  // read once they all stand still.
  std::optional<Ran> run(const std::string& job) {
    const int n = next++;
    std::vector<int64_t> cpu0(watched.size());
    for (size_t i = 0; i < watched.size(); ++i) cpu0[i] = cpuNs(watched[i].second).value_or(0);
    const std::string file = fmt::format("{}/job.{}", dir, n);
    std::ofstream(file + ".tmp") << job << "\n";
    if (std::rename((file + ".tmp").c_str(), file.c_str()) != 0) return std::nullopt;
    const std::string time = fmt::format("{}/time.{}", dir, n);
    if (!waitFor([&] { return exists(time); }, std::chrono::seconds(120))) return std::nullopt;
    Ran r{std::stoll(readAll(time)), {}};
    for (const auto& [what, pid] : watched) waitIdle(pid);
    r.cpuNs.resize(watched.size());
    for (size_t i = 0; i < watched.size(); ++i) r.cpuNs[i] = cpuNs(watched[i].second).value_or(0) - cpu0[i];
    return r;
  }
};

const char* const kRunner =
    "n=1\n"
    "while :; do\n"
    "  while [ ! -e job.$n ]; do sleep 0.01; done\n"
    "  s=$(date +%s%N); sh job.$n; e=$(date +%s%N)\n"
    "  echo $((e - s)) > time.$n.tmp && mv time.$n.tmp time.$n\n"
    "  n=$((n + 1))\n"
    "done";

std::string ms(double ns) { return fmt::format("{:.2f} s", ns / 1e9); }

void timeRows(const Config& cfg, const Workspace& ws, Report& rep) {
  const std::string text = ws.textFile("attached.txt", kCatBytes);
  const std::string runner = ws.script("attached-runner.sh", kRunner);
  Tmux tmux(ws, "attached-tmux");
  std::vector<Place> places = {{"plain tmux pane", makeDir(ws.dir.file("attached-plain"))},
                               {"attached tirn-devhost", makeDir(ws.dir.file("attached-screens"))},
                               {"attached tirn-devhost, screens off", makeDir(ws.dir.file("attached-relay"))}};
  std::string failed;
  if (auto st = tmux.open("plain", kCols, kRows, "cd " + places[0].dir + " && exec " + runner); !st)
    failed = st.error().text();
  for (size_t i = 1; i < places.size() && failed.empty(); ++i) {
    const std::vector<std::string> off = {"TIRN_DEVHOST_SCROLLBACK=off"};
    auto st = tmux.open(fmt::format("devhost{}", i), kCols, kRows,
                        devhostPane(cfg, places[i].dir, runner, i == 2 ? off : std::vector<std::string>{}));
    if (!st) {
      failed = st.error().text();
      break;
    }
    places[i].server = devhostServerPid(places[i].dir + "/state");
    if (places[i].server == 0) failed = "no devhost server in sight";
    const auto plugins = descendants(places[i].server, "tirn-terminal");
    places[i].watched = {{"its server", places[i].server},
                         {"its plugin", plugins.empty() ? 0 : plugins.front()},
                         {"its client", tmux.panePid(fmt::format("devhost{}", i))}};
  }
  for (Place& p : places) p.watched.emplace_back("the tmux server", tmux.serverPid("plain"));
  if (!failed.empty()) {
    rep.add({"6 attached", "cat of 32 MiB in a 200x50 tmux pane", "failed: " + failed, "", "", "", ""});
    return;
  }
  const std::string cat = "cat " + text, seq = fmt::format("seq 1 {}", kSeqLines);
  for (int round = 0; round < cfg.bulkRuns; ++round) {
    fmt::print(stderr, "e2e: attached round {}/{}\n", round + 1, cfg.bulkRuns);
    for (Place& p : places) {
      if (!p.failed.empty()) continue;
      auto c = p.run(cat);
      auto s = p.run(seq);
      if (!c || !s) {
        p.failed = "a job did not end within 120 s";
        continue;
      }
      p.catNs.push_back(static_cast<double>(c->wallNs));
      p.seqNs.push_back(static_cast<double>(s->wallNs));
      if (p.server) p.catCpuNsPerMiB.push_back(static_cast<double>(c->cpuNs[0]) * kMiB / kCatBytes);
      p.watchedCatNs.resize(c->cpuNs.size());
      for (size_t k = 0; k < c->cpuNs.size(); ++k) p.watchedCatNs[k] += c->cpuNs[k];
    }
  }
  killDevhost(cfg, ws, places[1].dir);
  killDevhost(cfg, ws, places[2].dir);
  std::string where;
  for (const Place& p : places) {
    if (!p.failed.empty() || p.catNs.empty()) continue;
    where += fmt::format("{}{}:", where.empty() ? "" : "; ", p.name);
    for (size_t k = 0; k < p.watched.size(); ++k)
      where += fmt::format("{} {} {:.1f} ms", k == 0 ? "" : ",", p.watched[k].first,
                           static_cast<double>(p.watchedCatNs[k]) / 1e6 / static_cast<double>(p.catNs.size()) /
                               (static_cast<double>(kCatBytes) / kMiB));
  }
  rep.note("Processor time per MiB of a cat of 32 MiB shown in a 200x50 tmux pane (mean of the runs): " + where + ".");
  const Place& plain = places[0];
  for (size_t i = 1; i < places.size(); ++i) {
    const Place& p = places[i];
    if (!p.failed.empty() || !plain.failed.empty()) {
      rep.add({"6 attached", p.name, "failed: " + p.failed + plain.failed, "", "", "", ""});
      continue;
    }
    for (auto [what, mine, theirs] : {std::tuple{"cat of 32 MiB of text", &p.catNs, &plain.catNs},
                                      std::tuple{"seq 1 300000", &p.seqNs, &plain.seqNs}}) {
      const double a = summarize(*mine).median, b = summarize(*theirs).median;
      rep.add({"6 attached", fmt::format("{}, {} in a 200x50 tmux pane", what, p.name), ms(a),
               ms(b) + " (plain tmux pane)", fmtRatio(a / b), "≤ 1.2×", verdict(a <= 1.2 * b)});
    }
  }
  const double with = summarize(places[1].catCpuNsPerMiB).median, without = summarize(places[2].catCpuNsPerMiB).median;
  if (places[1].failed.empty() && places[2].failed.empty())
    rep.add({"6 attached", "devhost server CPU per MiB of text shown in an attached session, screens vs off",
             fmt::format("{:.2f} ms/MiB", with / 1e6), fmt::format("{:.2f} ms/MiB (relay)", without / 1e6),
             fmtRatio(with / without), "≤ 2×", verdict(with <= 2 * without)});
}

// What a session or pane adds to its server's resident size, in kB.
struct Growth {
  int64_t perSessionKB = 0;
  std::string failed;
};

// Prints kFillLines lines of `cols` digits in eight colours, then stays.
std::string fillScript(const Workspace& ws, int cols) {
  return ws.script(fmt::format("attached-fill-{}.sh", cols),
                   fmt::format("i=1; while [ $i -le {} ]; do printf '\\033[3%dm%0{}d\\033[0m\\n' $((i % 8)) $i; "
                               "i=$((i + 1)); done; touch filled.$$; exec sleep 100000",
                               kFillLines, cols));
}

// Opens pane `i` with `open` and waits until its shell has printed its
// lines (a file "filled.PID" in `dir` each) and `server` stands still; then
// `leave(i)`. The resident growth from the first pane to the others, per
// pane.
Growth growth(const std::string& dir, const std::function<base::Status(int)>& open,
              const std::function<void(int)>& leave, const std::function<pid_t()>& server) {
  int64_t before = 0;
  pid_t pid = 0;
  for (int i = 0; i <= kMemorySessions; ++i) {
    if (auto st = open(i); !st) return {0, st.error().text()};
    if (!waitFor([&] { return countFiles(dir, "filled.") == i + 1; }, std::chrono::seconds(60)))
      return {0, "the lines were not printed within 60 s"};
    if (i == 0) pid = server();
    if (pid <= 0) return {0, "no server in sight"};
    waitIdle(pid);
    leave(i);
    if (i == 0) before = rssKB(pid);
  }
  waitIdle(pid);
  return {(rssKB(pid) - before) / kMemorySessions, ""};
}

Growth devhostGrowth(const Config& cfg, const Workspace& ws, int cols, int rows) {
  const std::string dir = makeDir(ws.dir.file(fmt::format("memory-devhost-{}", cols)));
  const std::string fill = fillScript(ws, cols);
  Tmux tmux(ws, fmt::format("memory-devhost-{}", cols));
  // Each session is detached once it has printed its lines: what counts
  // is what the server keeps of a session, not of a client.
  const auto detach = [&](int i) {
    const std::string pane = fmt::format("s{}", i);
    (void)tmux.cmd({"send-keys", "-t", pane, "-H", "1d", "64"});
    waitFor([&] { return !tmux.cmd({"has-session", "-t", pane}); }, std::chrono::seconds(10));
  };
  const Growth g = growth(
      dir, [&](int i) { return tmux.open(fmt::format("s{}", i), cols, rows, devhostPane(cfg, dir, fill, {})); }, detach,
      [&] { return devhostServerPid(dir + "/state"); });
  killDevhost(cfg, ws, dir);
  return g;
}

Growth tmuxGrowth(const Workspace& ws, int cols, int rows) {
  const std::string dir = makeDir(ws.dir.file(fmt::format("memory-tmux-{}", cols)));
  const std::string fill = fillScript(ws, cols);
  Tmux tmux(ws, fmt::format("memory-tmux-{}", cols));
  return growth(
      dir, [&](int i) { return tmux.open(fmt::format("s{}", i), cols, rows, "cd " + dir + " && exec " + fill); },
      [](int) {}, [&] { return tmux.serverPid("s0"); });
}

void memoryRows(const Config& cfg, const Workspace& ws, Report& rep) {
  for (auto [cols, rows] : {std::pair{80, 24}, std::pair{200, 60}}) {
    const Growth d = devhostGrowth(cfg, ws, cols, rows), t = tmuxGrowth(ws, cols, rows);
    const std::string what = fmt::format("RSS per session at {}x{}, 2,000 lines of scrollback full", cols, rows);
    if (!d.failed.empty() || !t.failed.empty()) {
      rep.add({"6 attached", what, "failed: " + d.failed + t.failed, "", "", "", ""});
      continue;
    }
    rep.add({"6 attached", what, fmt::format("{} kB", d.perSessionKB),
             fmt::format("{} kB (a tmux pane)", t.perSessionKB),
             fmtRatio(static_cast<double>(d.perSessionKB) / static_cast<double>(t.perSessionKB)), "≤ 1×",
             verdict(d.perSessionKB <= t.perSessionKB)});
  }
}

}  // namespace

void runAttached(const Config& cfg, const Workspace& ws, Report& rep) {
  if (::access("/usr/bin/tmux", X_OK) != 0) {
    rep.add({"6 attached", "attached sessions beside tmux", "skipped: tmux is not installed", "", "", "", ""});
    return;
  }
  // The devhost servers fork away from the panes that start them; as
  // subreaper the harness reaps them at its end.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  timeRows(cfg, ws, rep);
  memoryRows(cfg, ws, rep);
}

}  // namespace e2e
