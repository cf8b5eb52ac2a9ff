// The history store on its three costs that matter: an Append that stays in
// memory (every keystroke inside the pacing window), the full rewrite of a
// record at its bounds (200 entries of 4 KiB, fsync included), and a Query
// over all sessions of a client (50 records of 200 entries).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "terminal/history.h"

namespace {

using terminal::History;

constexpr int64_t kT0 = 1798602248;

base::Time at(int64_t sec, int32_t nsec = 0) {
  base::Time t;
  t.unixSec = sec;
  t.nsec = nsec;
  return t;
}

// A store in a fresh temporary directory, removed with it; its clock stands
// still so that every Append after the first falls inside the window.
struct BenchStore {
  std::string dir;
  std::unique_ptr<History> h;

  BenchStore() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tirn-history-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    h = terminal::newHistory({dir});
    h->now = [] { return at(kT0); };
  }
  ~BenchStore() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string sessionID(int i) { return fmt::format("t-{:016x}", i + 1); }

void BM_AppendInsideWindow(benchmark::State& state) {
  BenchStore s;
  const std::string id = sessionID(0);
  const std::string chunk(100, 'x');
  if (!History::Append(s.h.get(), id, "alice", chunk, at(kT0))) std::abort();  // the one write
  int32_t ns = 0;
  for (auto _ : state) {
    auto r = History::Append(s.h.get(), id, "alice", chunk, at(kT0, ++ns % 1000000));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_AppendInsideWindow);

void BM_RewriteRecord200x4KiB(benchmark::State& state) {
  BenchStore s;
  const std::string id = sessionID(0);
  const std::string chunk(4096, 'y');
  for (int i = 0; i < 200; ++i)
    if (!History::Append(s.h.get(), id, "alice", chunk, at(kT0, i))) std::abort();
  terminal::HistorySession& rec = s.h->sessions.at(id);
  for (auto _ : state) {
    std::lock_guard lock(s.h->mu);
    rec.dirty = true;
    if (!s.h->persistLocked(rec)) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200 * 4096);
}
BENCHMARK(BM_RewriteRecord200x4KiB)->Unit(benchmark::kMillisecond);

void BM_QueryAllSessions50x200(benchmark::State& state) {
  BenchStore s;
  const std::string chunk(static_cast<size_t>(state.range(0)), 'z');
  for (int r = 0; r < 50; ++r)
    for (int i = 0; i < 200; ++i)
      if (!History::Append(s.h.get(), sessionID(r), "alice", chunk, at(kT0, i * 50 + r))) std::abort();
  for (auto _ : state) {
    auto got = History::Query(s.h.get(), "alice", "", 200);
    if (!got || got->size() != 200) std::abort();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_QueryAllSessions50x200)->Arg(100)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
