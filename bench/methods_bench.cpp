// The terminal methods through the socket with the project's host side
// (host::Plugin::call: a fresh request record, JSON out, one frame each way,
// JSON back in), against the real tirn-terminal binary:
//   - round trips per second of tirn.ping, the floor of any request;
//   - round trips per second of terminal.read on a session that prints
//     nothing, with the default maximum and with max_bytes 1 MiB (the size a
//     bulk reader asks for); target: within 1.5x of tirn.ping;
//   - the time to create a session (a login bash) and to close it again;
//   - the time to close a login bash waiting at its prompt, bare and with a
//     background job that the hang-up reaches (median of 50 closes).
// One plugin serves every benchmark of the run; the end-to-end harness
// (bench/e2e) holds the same figures against a raw socket echo.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "host/plugin.h"
#include "host/tempdir.h"

namespace {

struct Served {
  host::TempDir state;
  host::Plugin plugin;
  std::string idleSession;
};

// Started on first use, ended at exit.
Served* served() {
  static std::unique_ptr<Served> s = []() -> std::unique_ptr<Served> {
    auto dir = host::TempDir::create("tirn-methods-bench-");
    if (!dir) return nullptr;
    std::vector<std::string> env;
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    env.push_back("HOME=" + dir->path());
    env.push_back("TIRN_STATE_DIR=" + dir->path());
    auto p = host::Plugin::start(TIRN_BINARY_DIR "/tirn-terminal", env);
    if (!p || !p->handshake()) return nullptr;
    // A session whose program never prints: every read of it is idle.
    const std::string idle = dir->file("idle.sh");
    FILE* f = std::fopen(idle.c_str(), "w");
    if (f == nullptr) return nullptr;
    const bool written = std::fputs("#!/bin/sh\nexec sleep 86400\n", f) >= 0;
    if (std::fclose(f) != 0 || !written || ::chmod(idle.c_str(), 0755) != 0) return nullptr;
    auto created = p->call("terminal.create", R"({"shell":")" + idle + "\"}");
    if (!created || created->Error) return nullptr;
    json::Value v;
    if (!json::decode(created->Result.text, v) || v.find("session_id") == nullptr) return nullptr;
    return std::make_unique<Served>(Served{std::move(*dir), std::move(*p), v.find("session_id")->text});
  }();
  return s.get();
}

void roundTrips(benchmark::State& state, const std::string& method, const std::string& params) {
  Served* s = served();
  if (s == nullptr) return state.SkipWithError("the plugin did not start");
  for (auto _ : state) {
    auto r = s->plugin.call(method, params);
    if (!r || r->Error) return state.SkipWithError(("call failed: " + method).c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ping(benchmark::State& state) { roundTrips(state, "tirn.ping", ""); }
BENCHMARK(BM_Ping)->UseRealTime();

void BM_IdleRead(benchmark::State& state) {
  Served* s = served();
  roundTrips(state, "terminal.read", s ? R"({"session_id":")" + s->idleSession + "\"}" : "");
}
BENCHMARK(BM_IdleRead)->UseRealTime();

void BM_IdleRead1MiB(benchmark::State& state) {
  Served* s = served();
  roundTrips(state, "terminal.read", s ? R"({"session_id":")" + s->idleSession + R"(","max_bytes":1048576})" : "");
}
BENCHMARK(BM_IdleRead1MiB)->UseRealTime();

// Create and close timed apart; the iteration time is their sum.
void BM_CreateClose(benchmark::State& state) {
  Served* s = served();
  if (s == nullptr) return state.SkipWithError("the plugin did not start");
  double createNs = 0, closeNs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = s->plugin.call("terminal.create");
    const auto t1 = std::chrono::steady_clock::now();
    json::Value v;
    if (!c || c->Error || !json::decode(c->Result.text, v) || v.find("session_id") == nullptr)
      return state.SkipWithError("terminal.create failed");
    auto d = s->plugin.call("terminal.close", R"({"session_id":")" + v.find("session_id")->text + "\"}");
    const auto t2 = std::chrono::steady_clock::now();
    if (!d || d->Error) return state.SkipWithError("terminal.close failed");
    createNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    closeNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["create_ms"] = createNs / n / 1e6;
  state.counters["close_ms"] = closeNs / n / 1e6;
}
BENCHMARK(BM_CreateClose)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Waits until the session's output holds `needle`; false after 10 s.
bool outputShows(host::Plugin& p, const std::string& id, const std::string& needle) {
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!seen.contains(needle)) {
    if (std::chrono::steady_clock::now() > end) return false;
    auto r = p.call("terminal.read", R"({"session_id":")" + id + "\"}");
    json::Value v;
    if (!r || r->Error || !json::decode(r->Result.text, v) || v.find("data") == nullptr) return false;
    auto data = base::base64Decode(v.find("data")->text);
    if (!data) return false;
    seen += *data;
  }
  return true;
}

// terminal.close of a login bash waiting at its prompt, optionally with a
// background job that the hang-up must reach: only the close is timed.
void BM_CloseAtPrompt(benchmark::State& state) {
  Served* s = served();
  if (s == nullptr) return state.SkipWithError("the plugin did not start");
  const std::string command = state.range(0) != 0 ? "sleep 1000 & echo ready-$((6*7))\n" : "echo ready-$((6*7))\n";
  std::vector<double> samples;
  for (auto _ : state) {
    auto c = s->plugin.call("terminal.create");
    json::Value v;
    if (!c || c->Error || !json::decode(c->Result.text, v) || v.find("session_id") == nullptr)
      return state.SkipWithError("terminal.create failed");
    const std::string id = v.find("session_id")->text;
    auto w = s->plugin.call("terminal.write",
                            R"({"session_id":")" + id + R"(","data":")" + base::base64Encode(command) + "\"}");
    if (!w || w->Error || !outputShows(s->plugin, id, "ready-42")) return state.SkipWithError("no prompt");
    const auto t0 = std::chrono::steady_clock::now();
    auto d = s->plugin.call("terminal.close", R"({"session_id":")" + id + "\"}");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    if (!d || d->Error) return state.SkipWithError("terminal.close failed");
    state.SetIterationTime(took.count());
    samples.push_back(took.count());
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) state.counters["close_median_ms"] = samples[samples.size() / 2] * 1e3;
}
BENCHMARK(BM_CloseAtPrompt)
    ->ArgName("job")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
