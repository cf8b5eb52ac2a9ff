// Bulk output by content: the same amount of output as text (cat of the
// bulk section's text file), as zeros (head -c N /dev/zero) and as random
// bytes (cat of a file of N random bytes), through the raw pty reader,
// script(1), the plugin driven directly (one terminal.read in flight) and
// `tirn-devhost exec`, whose output is relayed by the devhost's per-user
// server. Every path is timed from the first output byte to the last, as in
// the bulk section; exec's start-to-exit time is in its note. Paths and
// contents run interleaved, one round at a time.
//
// Byte counts: a terminal turns each "\n" into "\r\n", so the pty paths
// deliver the content plus one byte per line feed in it (N/128 for the
// text, none for zeros, about N/256 for random bytes). exec switches that
// translation off and removes its marker lines, so it delivers exactly N.
//
// Processor time: that of the process reading the master, as in the bulk
// section; for exec, the devhost server and its plugin together (the relay),
// with the exec client's own time (JSON and base64 decoding) in the note.
// The devhost server runs in a private runtime directory for the whole
// section, held open by an exec of sleep, so that no run pays its start-up
// and every run is relayed by the same server; that idle session costs the
// server about ten small requests a second.
//
// exec's sessions keep no screen in the server, so this measures the
// relay; what the screens cost is measured with attached sessions
// (attached.cpp).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "e2e/bulk_paths.h"

namespace e2e {
namespace {

// What the exec runs of one content cost beyond the table's figures.
struct ExecExtra {
  std::vector<double> wallNs;  // start of exec to its exit
  int64_t clientCpuNs = 0, bytes = 0;
  std::string note() const {
    const double gib = static_cast<double>(bytes) / (1024.0 * kMiB);
    return fmt::format(
        "CPU of the devhost server and its plugin; exec client (JSON + base64 decode, reads of up to 1 MiB, two in "
        "flight) {:.2f} CPU s/GiB; start to exit {:.2f} s median",
        gib > 0 ? static_cast<double>(clientCpuNs) / 1e9 / gib : 0.0, summarize(wallNs).median / 1e9);
  }
};

struct Content {
  std::string name;
  std::vector<std::string> argv;  // prints it
  int64_t ttyBytes = 0;           // what a terminal delivers (line feeds become CR LF)
  std::string shell;              // the plugin's session program: exec argv
  BulkPath raw, script, tirn, exec;
  ExecExtra execExtra;
  int64_t tirnReads = 0, tirnEmpty = 0, tirnBytes = 0;  // from the first output byte on
  int64_t tirnFaults = 0;                               // of the plugin, over whole runs
};

int64_t countByte(const std::string& path, char byte) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string buf(kMiB, '\0');
  int64_t n = 0;
  for (ssize_t got; fd && (got = ::read(fd.get(), buf.data(), buf.size())) > 0;)
    n += std::count(buf.data(), buf.data() + got, byte);
  return n;
}

bool commandLineHas(pid_t pid, const std::string& word) {
  base::UniqueFd fd(::open(fmt::format("/proc/{}/cmdline", pid).c_str(), O_RDONLY | O_CLOEXEC));
  std::string all(4096, '\0');
  const ssize_t n = fd ? ::read(fd.get(), all.data(), all.size()) : -1;
  if (n <= 0) return false;
  all.resize(static_cast<size_t>(n));
  return all.contains(word + '\0');
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& w : argv) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The devhost's server, kept up for the section by an exec of sleep.
class Devhost {
 public:
  // `name` keeps its directories apart from another one's.
  static base::Result<Devhost> start(const Config& cfg, const Workspace& ws, const std::string& name) {
    Devhost d;
    const std::string runtime = ws.dir.file("xdg-runtime-" + name);
    const std::string state = ws.dir.file("state-" + name);
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir(state.c_str(), 0700);
    d.env_ = shellEnv(ws);
    d.env_.push_back("XDG_RUNTIME_DIR=" + runtime);
    d.prefix_ = {cfg.devhost, "--state", state, "--plugin", cfg.plugin, "--set", "TIRN_TERMINAL_SHELL=/bin/sh"};
    Spawn s;
    s.argv = d.argv({"sleep", "100000"});
    s.env = d.env_;
    auto keeper = Child::start(s);
    if (!keeper) return base::fail(keeper.error());
    d.keeper_ = std::move(*keeper);
    // The server forks away from the first exec and is reparented to the
    // harness; it is the tirn-devhost process with a plugin below it and
    // this state directory on its command line (another one's may run).
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      for (pid_t p : descendants(::getpid(), "tirn-devhost")) {
        if (p == d.keeper_.pid() || !commandLineHas(p, state)) continue;
        const auto plugins = descendants(p, "tirn-terminal");
        if (plugins.empty()) continue;
        d.server_ = p;
        d.plugin_ = plugins.front();
        return d;
      }
      if (d.keeper_.waitExited(std::chrono::milliseconds(20)))
        return base::fail(base::Error::make("the devhost's first exec ended before its server was seen"));
    }
    return base::fail(base::Error::make("no devhost server with a plugin within 20 s"));
  }

  Devhost() = default;
  Devhost(Devhost&&) noexcept = default;
  Devhost& operator=(Devhost&&) noexcept = default;
  ~Devhost() { stop(); }

  // Runs `exec -- cmd` with its output on a pipe that the harness counts.
  Run run(const Config& cfg, const std::vector<std::string>& cmd, int64_t want, ExecExtra& extra) {
    Run r;
    auto out = Pipe::make();
    if (!out) return {out.error().text()};
    Spawn s;
    s.argv = argv(cmd);
    s.env = env_;
    s.out = out->write.get();
    const int64_t relay0 = relayCpuNs();
    const int64_t start = monoNs();
    auto c = Child::start(s);
    if (!c) return {c.error().text()};
    out->write.reset();
    // Read to the end, so that bytes beyond `want` are counted too.
    if (pump(out->read.get(), Clock::now() + cfg.runLimit, Counter{r, want + 1}) == End::Timeout) return {"timed out"};
    if (!c->waitExited(std::chrono::seconds(10))) return {"exec did not exit"};
    extra.wallNs.push_back(static_cast<double>(monoNs() - start));
    extra.clientCpuNs += cpuNs(c->pid()).value_or(0);
    extra.bytes += r.bytes;
    r.cpuNs = relayCpuNs() - relay0;
    const int st = c->reap(false);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return {fmt::format("exec ended with wait status {}", st)};
    r.err = checkCount(r, want);
    return r;
  }

 private:
  std::vector<std::string> argv(const std::vector<std::string>& cmd) const {
    std::vector<std::string> a = prefix_;
    a.emplace_back("exec");
    a.emplace_back("--");
    a.insert(a.end(), cmd.begin(), cmd.end());
    return a;
  }
  int64_t relayCpuNs() const { return cpuNs(server_).value_or(0) + cpuNs(plugin_).value_or(0); }

  // kill-server closes the keeper's session, which ends it; the server and
  // its plugin, reparented to the harness, are reaped here.
  void stop() {
    if (prefix_.empty()) return;
    std::vector<std::string> kill = prefix_;
    kill.emplace_back("kill-server");
    (void)runQuiet(kill, env_, std::chrono::seconds(10));
    keeper_.waitExited(std::chrono::seconds(5));
    keeper_.reap(true);
    for (pid_t p : {server_, plugin_}) {
      if (p <= 0) continue;
      const auto until = Clock::now() + std::chrono::seconds(5);
      while (::waitpid(p, nullptr, WNOHANG) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    prefix_.clear();
  }

  std::vector<std::string> prefix_;  // the command and its options, before "exec"
  std::vector<std::string> env_;
  Child keeper_;
  pid_t server_ = 0, plugin_ = 0;
};

std::vector<Content> contents(const Config& cfg, const Workspace& ws) {
  const int64_t n = cfg.bulkBytes;
  const std::string text = cfg.wantsContent("text") ? ws.textFile("bulk.txt", n) : "";
  const std::string random = cfg.wantsContent("random") ? ws.randomFile("bulk.random", n) : "";
  std::vector<Content> all;
  all.push_back({"text", {"/bin/cat", text}, n + n / 128});
  all.push_back({"zeros", {"/usr/bin/head", "-c", std::to_string(n), "/dev/zero"}, n});
  all.push_back({"random", {"/bin/cat", random}, n + (random.empty() ? 0 : countByte(random, '\n'))});
  std::vector<Content> out;
  for (Content& c : all)
    if (cfg.wantsContent(c.name)) out.push_back(std::move(c));
  for (Content& c : out) {
    c.shell = ws.script("content-" + c.name + ".sh", "exec " + commandLine(c.argv));
    c.raw = {"raw pty (C reader)", c.name};
    c.script = {"script -q -c", c.name};
    c.tirn = {"tirn (1 read in flight)", c.name};
    c.exec = {"tirn-devhost exec", c.name};
  }
  return out;
}

void summaryRows(const std::vector<Content>& cs, Report& rep) {
  for (const Content& c : cs) {
    const Stats tirn = summarize(c.tirn.mibps), raw = summarize(c.raw.mibps), exec = summarize(c.exec.mibps);
    if (tirn.n > 0 && raw.n > 0)
      rep.add({"1b bulk by content", "output MiB/s of " + c.name + ", tirn vs raw pty",
               fmt::format("{:.0f} MiB/s", tirn.median), fmt::format("{:.0f} MiB/s", raw.median),
               fmtRatio(tirn.median / raw.median), "≥ 0.8×", verdict(tirn.median >= 0.8 * raw.median)});
    if (exec.n > 0 && tirn.n > 0)
      rep.add({"1b bulk by content", "output MiB/s of " + c.name + ", tirn-devhost exec vs tirn",
               fmt::format("{:.0f} MiB/s", exec.median), fmt::format("{:.0f} MiB/s (tirn)", tirn.median),
               fmtRatio(exec.median / tirn.median), "≥ 1/1.2×", verdict(exec.median * 1.2 >= tirn.median)});
  }
}

}  // namespace

void runBulkContent(const Config& cfg, const Workspace& ws, Report& rep) {
  // The devhost server forks away from its first exec; as subreaper the
  // harness gets it and can read its processor time.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::vector<Content> cs = contents(cfg, ws);
  std::string rawSkip, scriptSkip, tirnSkip, execSkip;
  if (!cfg.wantsPath("raw")) rawSkip = "not asked for";
  if (!cfg.wantsPath("script")) scriptSkip = "not asked for";
  else if (::access("/usr/bin/script", X_OK) != 0) scriptSkip = "script (util-linux) is not installed";
  TirnBulk t;
  if (!cfg.wantsPath("tirn")) tirnSkip = "not asked for";
  else if (auto tn = Tirn::start(cfg, pluginEnv(ws, "state-bulk-content"))) t.tirn.emplace(std::move(*tn));
  else tirnSkip = "plugin did not start: " + tn.error().text();
  std::optional<Devhost> devhost;
  if (!cfg.wantsPath("exec")) execSkip = "not asked for";
  else if (auto d = Devhost::start(cfg, ws, "devhost")) devhost.emplace(std::move(*d));
  else execSkip = "devhost server did not start: " + d.error().text();

  for (int round = 0; round < cfg.bulkRuns; ++round) {
    fmt::print(stderr, "e2e: bulk by content round {}/{}\n", round + 1, cfg.bulkRuns);
    for (Content& c : cs) {
      if (rawSkip.empty()) record(c.raw, rawRun(cfg, c.argv, c.ttyBytes));
      if (scriptSkip.empty()) record(c.script, scriptRun(cfg, ws, commandLine(c.argv), c.ttyBytes));
      if (t.tirn) {
        const int64_t reads = t.streamReads, empty = t.empty;
        const Run r = tirnRun(cfg, t, c.shell, c.ttyBytes);
        record(c.tirn, r);
        c.tirnReads += t.streamReads - reads;
        c.tirnEmpty += t.empty - empty;
        c.tirnBytes += r.bytes;
        c.tirnFaults += r.faults;
      }
      if (devhost) record(c.exec, devhost->run(cfg, c.argv, cfg.bulkBytes, c.execExtra));
    }
  }
  const bool execRan = devhost.has_value();
  devhost.reset();
  for (Content& c : cs) {
    c.raw.skipped = rawSkip;
    c.script.skipped = scriptSkip;
    c.tirn.skipped = tirnSkip;
    c.exec.skipped = execSkip;
    if (c.tirnReads > 0)
      c.tirn.note =
          fmt::format(
              "{:.1f} KiB per terminal.read in mid-stream, {:.0f} % of them empty; {:.1f} k page "
              "faults per GiB",
              static_cast<double>(c.tirnBytes) / static_cast<double>(c.tirnReads) / 1024,
              100.0 * static_cast<double>(c.tirnEmpty) / static_cast<double>(c.tirnReads),
              static_cast<double>(c.tirnFaults) / 1e3 / (static_cast<double>(c.tirnBytes) / (1024.0 * kMiB))) +
          (c.tirn.note.empty() ? "" : "; " + c.tirn.note);
    if (execRan) c.exec.note = c.execExtra.note() + (c.exec.note.empty() ? "" : "; " + c.exec.note);
  }
  for (const auto member : {&Content::raw, &Content::script, &Content::tirn, &Content::exec})
    for (const Content& c : cs) rep.byContent.push_back(c.*member);
  summaryRows(cs, rep);
}

}  // namespace e2e
