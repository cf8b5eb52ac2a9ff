// The bulk-output paths shared by the bulk sections; see bulk_paths.h.
#include "e2e/bulk_paths.h"

#include <fmt/format.h>
#include <poll.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>

namespace e2e {
namespace {

int64_t threadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

End pump(int fd, Clock::time_point until, const std::function<bool(std::string_view, int64_t)>& consume) {
  std::string buf(kMiB, '\0');
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return End::Timeout;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return End::Eof;
    if (!consume(std::string_view(buf.data(), static_cast<size_t>(n)), monoNs())) return End::Done;
  }
}

bool Counter::operator()(std::string_view chunk, int64_t at) {
  run.arrived(static_cast<int64_t>(chunk.size()), at);
  return run.bytes < want;
}

base::Result<Piped> startPiped(std::vector<std::string> argv, std::vector<std::string> env) {
  auto in = Pipe::make();
  auto out = Pipe::make();
  if (!in || !out) return base::fail(base::Error::make("pipe failed"));
  Spawn s;
  s.argv = std::move(argv);
  s.env = std::move(env);
  s.in = in->read.get();
  s.out = out->write.get();
  auto c = Child::start(s);
  if (!c) return base::fail(c.error());
  // The child's ends close here, so that the harness sees the end of its output.
  return Piped{std::move(in->write), std::move(out->read), std::move(*c)};
}

std::string checkCount(const Run& r, int64_t want) {
  if (r.bytes == want) return "";
  return fmt::format("delivered {} of {} bytes", r.bytes, want);
}

Run rawRun(const Config& cfg, const std::vector<std::string>& argv, int64_t want) {
  Run r;
  auto out = Pipe::make();
  if (!out) return {out.error().text()};
  Spawn s;
  s.argv = {cfg.raw, "drain", "--"};
  s.argv.insert(s.argv.end(), argv.begin(), argv.end());
  s.env = inheritedEnv();
  s.out = out->write.get();
  auto c = Child::start(s);
  if (!c) return {c.error().text()};
  out->write.reset();
  std::string line;
  const End e = pump(out->read.get(), Clock::now() + cfg.runLimit, [&](std::string_view chunk, int64_t) {
    line.append(chunk);
    return true;
  });
  if (e == End::Timeout) return {"timed out"};
  c->reap(false);
  if (!RE2::PartialMatch(line, R"(^bytes=(-?\d+) first_ns=(-?\d+) last_ns=(-?\d+) cpu_ns=(-?\d+))", &r.bytes,
                         &r.firstNs, &r.lastNs, &r.cpuNs))
    return {"raw reader said: " + line};
  r.err = checkCount(r, want);
  return r;
}

Run scriptRun(const Config& cfg, const Workspace& ws, const std::string& command, int64_t want) {
  Run r;
  // script forwards its input to the terminal: the silent input keeps it going.
  auto p = startPiped({"/usr/bin/script", "-q", "-c", command, "/dev/null"}, shellEnv(ws));
  if (!p) return {p.error().text()};
  if (pump(p->output.get(), Clock::now() + cfg.runLimit, Counter{r, want + 1}) == End::Timeout) return {"timed out"};
  if (!p->child.waitExited(std::chrono::seconds(10))) return {"script did not exit"};
  r.cpuNs = cpuNs(p->child.pid()).value_or(0);
  p->child.reap(false);
  r.err = checkCount(r, want);
  return r;
}

Run tirnRun(const Config& cfg, TirnBulk& t, const std::string& shell, int64_t want) {
  Run r;
  auto sid = t.tirn->create(shell);
  if (!sid) return {sid.error().text()};
  const auto until = Clock::now() + cfg.runLimit;
  const int64_t cpu0 = cpuNs(t.tirn->pid()).value_or(0);
  const int64_t faults0 = pageFaults(t.tirn->pid()).value_or(0);
  const int64_t host0 = threadCpuNs();
  for (;;) {
    if (Clock::now() > until) return {"timed out"};
    auto c = t.tirn->read(*sid, kMiB);
    if (!c) return {c.error().text()};
    ++t.reads;
    if (r.bytes > 0 || !c->data.empty()) ++t.streamReads;
    if (!c->data.empty()) {
      r.arrived(static_cast<int64_t>(c->data.size()), monoNs());
    } else if (r.bytes > 0) {
      // Before the first byte the shell is still starting; only waits in
      // mid-stream say something about the path.
      ++t.empty;
    }
    if (c->eof) break;
  }
  r.cpuNs = cpuNs(t.tirn->pid()).value_or(0) - cpu0;
  r.faults = pageFaults(t.tirn->pid()).value_or(0) - faults0;
  t.hostCpuNs += threadCpuNs() - host0;
  (void)t.tirn->close(*sid);
  r.err = checkCount(r, want);
  return r;
}

void record(BulkPath& path, const Run& r) {
  if (!r.err.empty()) {
    path.note += (path.note.empty() ? "" : "; ") + r.err;
    return;
  }
  const double secs = static_cast<double>(r.lastNs - r.firstNs) / 1e9;
  const double mib = static_cast<double>(r.bytes) / kMiB;
  path.mibps.push_back(secs > 0 ? mib / secs : 0);
  path.cpuSecPerGiB.push_back(static_cast<double>(r.cpuNs) / 1e9 / (mib / 1024));
}

}  // namespace e2e
