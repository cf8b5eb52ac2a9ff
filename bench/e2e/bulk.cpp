// Bulk output: one large text file printed by cat, delivered to a reader
// through the plugin (with one and with two terminal.read requests in
// flight) and through four other paths, timed from the first output byte to
// the last so that connection set-up (ssh's key exchange, tmux's start) is
// left out and only the streaming is compared. Every path must deliver
// exactly the expected byte count (the file plus one CR per line from the
// terminal's output processing) or its run counts as failed.
//
// The processor time is that of the serving process, the one that reads the
// pseudo-terminal master: the plugin (all threads), the raw reader, script,
// the tmux server, and every sshd process of the connection. cat's own time
// is never included. Paths run interleaved, one round at a time, so that a
// noisy moment of the machine hits all of them alike.
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "e2e/bulk_paths.h"
#include "e2e/sshd.h"

namespace e2e {
namespace {

// Counts the pane bytes of tmux control-mode "%output %<pane> <data>" lines,
// where tmux writes each byte below a blank and each backslash as a
// three-digit octal escape; answers the "display-message -p" asked first.
struct TmuxReader {
  Run& run;
  int64_t want;
  pid_t server = 0;
  bool inBlock = false;
  bool exited = false;
  std::string partial;

  void line(std::string_view l, int64_t at) {
    if (l.starts_with("%output ")) {
      const size_t sp = l.find(' ', 8);
      if (sp == std::string_view::npos) return;
      int64_t n = 0;
      for (size_t i = sp + 1; i < l.size(); ++i) {
        if (l[i] == '\\' && i + 3 < l.size()) i += 3;
        ++n;
      }
      if (n > 0) run.arrived(n, at);
    } else if (l.starts_with("%begin")) {
      inBlock = true;
    } else if (l.starts_with("%end") || l.starts_with("%error")) {
      inBlock = false;
    } else if (l.starts_with("%exit")) {
      exited = true;
    } else if (inBlock && server == 0 && !l.empty() && l.find_first_not_of("0123456789") == std::string_view::npos) {
      server = static_cast<pid_t>(std::stol(std::string(l)));
    }
  }
  bool operator()(std::string_view chunk, int64_t at) {
    size_t start = 0;
    for (size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      if (partial.empty()) {
        line(chunk.substr(start, nl - start), at);
      } else {
        partial.append(chunk.substr(start, nl - start));
        line(partial, at);
        partial.clear();
      }
    }
    partial.append(chunk.substr(start));
    return !exited && (run.bytes < want || server == 0);
  }
};

Run tmuxRun(const Config& cfg, const Workspace& ws, const std::string& file, int64_t want) {
  Run r;
  const std::string sock = ws.dir.file("tmux.sock");
  const std::string conf = ws.dir.file("tmux.conf");
  {
    // The server outlives the session so that its processor time can be
    // read after the pane's program ended.
    FILE* f = std::fopen(conf.c_str(), "w");
    if (f == nullptr) return {"cannot write tmux.conf"};
    const bool written = std::fputs("set -g exit-empty off\n", f) >= 0;
    if (std::fclose(f) != 0 || !written) return {"cannot write tmux.conf"};
  }
  auto p = startPiped({"/usr/bin/tmux", "-S", sock, "-f", conf, "-C", "new-session", "-x", "80", "-y", "24",
                       // The pane's program stays after cat: tmux 3.3 drops the last
                       // few KiB of a pane whose program exits before they were read.
                       "cat " + file + "; exec sleep 60"},
                      shellEnv(ws));
  if (!p) return {p.error().text()};
  const std::string ask = "display-message -p '#{pid}'\n";
  if (::write(p->input.get(), ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) return {"tmux stdin"};
  TmuxReader reader{r, want};
  const End e = pump(p->output.get(), Clock::now() + cfg.runLimit, std::ref(reader));
  if (reader.server != 0) r.cpuNs = cpuNs(reader.server).value_or(0);
  p->input.reset();
  (void)runQuiet({"/usr/bin/tmux", "-S", sock, "kill-server"}, shellEnv(ws), std::chrono::seconds(10));
  p->child.waitExited(std::chrono::seconds(5));
  p->child.reap(true);
  // The harness is the subreaper of the daemonised server.
  if (reader.server != 0) ::waitpid(reader.server, nullptr, 0);
  if (e == End::Timeout) return {"timed out"};
  if (reader.server == 0) return {"tmux did not report its server pid"};
  r.err = checkCount(r, want);
  return r;
}

Run sshRun(const Config& cfg, const Workspace& ws, const Sshd& sshd, const std::string& file, int64_t want) {
  Run r;
  // The remote session stays up after cat so that the servers' processor
  // time can still be read when the last byte has arrived.
  auto p = startPiped(sshd.clientArgv("cat " + file + "; exec sleep 60"), shellEnv(ws));
  if (!p) return {p.error().text()};
  const End e = pump(p->output.get(), Clock::now() + cfg.runLimit, Counter{r, want});
  for (pid_t server : descendants(sshd.pid(), "sshd")) r.cpuNs += cpuNs(server).value_or(0);
  p->child.signal(SIGTERM);
  p->child.waitExited(std::chrono::seconds(5));
  p->child.reap(true);
  if (e == End::Timeout) return {"timed out"};
  r.err = checkCount(r, want);
  return r;
}

// The same reads with two requests in flight: while the host decodes one
// answer the plugin already serves the next request, as a host may do since
// answers come back in request order.
Run tirnPipelinedRun(const Config& cfg, TirnBulk& t, const std::string& shell, int64_t want) {
  Run r;
  auto sid = t.tirn->create(shell);
  if (!sid) return {sid.error().text()};
  host::Plugin& p = t.tirn->plugin();
  const std::string req =
      R"({"type":"request","id":"b-1","req_id":"b-1","method":"terminal.read","params":{"session_id":")" + *sid +
      R"(","max_bytes":1048576}})";
  const auto until = Clock::now() + cfg.runLimit;
  const int64_t cpu0 = cpuNs(t.tirn->pid()).value_or(0);
  int inFlight = 0;
  bool ended = false;
  while (!ended || inFlight > 0) {
    if (Clock::now() > until) return {"timed out"};
    while (!ended && inFlight < 2) {
      if (auto s = p.sendFrame(req); !s) return {s.error().text()};
      ++inFlight;
    }
    auto payload = p.readFrame();
    if (!payload) return {payload.error().text()};
    --inFlight;
    auto c = Tirn::decodeRead(*payload);
    if (!c) return {c.error().text()};
    if (!c->data.empty()) r.arrived(static_cast<int64_t>(c->data.size()), monoNs());
    if (c->eof) ended = true;
  }
  r.cpuNs = cpuNs(t.tirn->pid()).value_or(0) - cpu0;
  (void)t.tirn->close(*sid);
  r.err = checkCount(r, want);
  return r;
}

}  // namespace

void runBulk(const Config& cfg, const Workspace& ws, Report& rep) {
  const std::string file = ws.textFile("bulk.txt", cfg.bulkBytes);
  const int64_t want = cfg.bulkBytes + cfg.bulkBytes / 128;
  // Daemons the paths start (the tmux server) are reparented to the
  // harness, which reaps them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  BulkPath tirnP{"tirn (1 read in flight)"}, tirn2P{"tirn (2 reads in flight)"}, rawP{"raw pty (C reader)"},
      scriptP{"script -q -c"}, tmuxP{"tmux -C %output"}, sshP{"sshd -tt on 127.0.0.1"};
  TirnBulk t;
  const std::string shell = ws.script("bulk.sh", "exec cat " + file);
  if (!cfg.wantsPath("tirn")) tirnP.skipped = "not asked for";
  else if (auto tn = Tirn::start(cfg, pluginEnv(ws, "state-bulk"))) t.tirn.emplace(std::move(*tn));
  else tirnP.skipped = "plugin did not start: " + tn.error().text();
  if (!cfg.wantsPath("raw")) rawP.skipped = "not asked for";
  if (!cfg.wantsPath("script")) scriptP.skipped = "not asked for";
  else if (::access("/usr/bin/script", X_OK) != 0) scriptP.skipped = "script (util-linux) is not installed";
  if (!cfg.wantsPath("tmux")) tmuxP.skipped = "not asked for";
  else if (::access("/usr/bin/tmux", X_OK) != 0) tmuxP.skipped = "tmux is not installed";
  std::optional<Sshd> sshd;
  if (!cfg.wantsPath("sshd")) sshP.skipped = "not asked for";
  else if (auto s = Sshd::start(ws.dir.file("ssh"), shellEnv(ws))) sshd.emplace(std::move(*s));
  else sshP.skipped = "sshd cannot run here: " + s.error().text();

  for (int round = 0; round < cfg.bulkRuns; ++round) {
    fmt::print(stderr, "e2e: bulk round {}/{}\n", round + 1, cfg.bulkRuns);
    if (rawP.skipped.empty()) record(rawP, rawRun(cfg, {"/bin/cat", file}, want));
    if (t.tirn) record(tirnP, tirnRun(cfg, t, shell, want));
    if (t.tirn) record(tirn2P, tirnPipelinedRun(cfg, t, shell, want));
    if (scriptP.skipped.empty()) record(scriptP, scriptRun(cfg, ws, "cat " + file, want));
    if (tmuxP.skipped.empty()) record(tmuxP, tmuxRun(cfg, ws, file, want));
    if (sshd) record(sshP, sshRun(cfg, ws, *sshd, file, want));
  }
  if (t.tirn && t.reads > 0) {
    const double gib = static_cast<double>(want) * cfg.bulkRuns / (1024.0 * kMiB);
    tirnP.note += fmt::format(
        "{} reads, {} of them empty in mid-stream, {:.0f} KiB per read on average; host side "
        "(JSON + base64 decode) {:.2f} CPU s/GiB",
        t.reads, t.empty, static_cast<double>(want) * cfg.bulkRuns / static_cast<double>(t.reads) / 1024,
        static_cast<double>(t.hostCpuNs) / 1e9 / gib);
  }
  const auto addNote = [](BulkPath& p, const std::string& n) { p.note = p.note.empty() ? n : n + "; " + p.note; };
  if (sshd)
    addNote(sshP, "default cipher and MAC of the installed OpenSSH; CPU of all sshd processes of the connection");
  if (tmuxP.skipped.empty()) addNote(tmuxP, "CPU of the tmux server (the control client relays, not counted)");
  if (!t.tirn) tirn2P.skipped = tirnP.skipped;
  rep.bulk = {tirnP, tirn2P, rawP, scriptP, tmuxP, sshP};

  const Stats tirn = summarize(tirnP.mibps);
  const Stats raw = summarize(rawP.mibps);
  const auto row = [&](const BulkPath& ref, double factor, const std::string& target) {
    Row r{"1 bulk", "output MiB/s vs " + ref.name, "", "", "", target, ""};
    if (tirn.n == 0) {
      r.tirn = "not run";
    } else {
      r.tirn = fmt::format("{:.0f} MiB/s", tirn.median);
    }
    if (!ref.skipped.empty()) {
      r.reference = "skipped: " + ref.skipped;
    } else if (ref.mibps.empty()) {
      r.reference = "failed: " + ref.note;
    } else {
      const Stats s = summarize(ref.mibps);
      r.reference = fmt::format("{:.0f} MiB/s", s.median);
      if (tirn.n > 0) {
        r.ratio = fmtRatio(tirn.median / s.median);
        r.verdict = verdict(tirn.median >= factor * s.median);
      }
    }
    rep.add(r);
  };
  row(rawP, 0.8, "≥ 0.8×");
  if (!tirn2P.mibps.empty() && raw.n > 0) {
    const Stats s2 = summarize(tirn2P.mibps);
    rep.add({"1 bulk", "output MiB/s, host keeping 2 reads in flight, vs raw pty",
             fmt::format("{:.0f} MiB/s", s2.median), fmt::format("{:.0f} MiB/s", raw.median),
             fmtRatio(s2.median / raw.median), "≥ 0.8×", verdict(s2.median >= 0.8 * raw.median)});
  }
  row(scriptP, 1.0, "> 1×");
  row(tmuxP, 1.0, "> 1×");
  row(sshP, 1.0, "> 1×");
  if (tirn.n > 0 && raw.n > 0) {
    const Stats tc = summarize(tirnP.cpuSecPerGiB), rc = summarize(rawP.cpuSecPerGiB);
    rep.add({"1 bulk", "CPU s/GiB of the serving process", fmt::format("{:.2f} s", tc.median),
             fmt::format("{:.2f} s (raw pty)", rc.median), fmtRatio(tc.median / rc.median), "", ""});
  }
}

}  // namespace e2e
