// The plugin's start-up, against the real tirn-terminal binary:
//   - BM_StartToHello: from starting the process to its hello request read
//     whole on the host socket (target: median at most 3 ms). Each iteration
//     also pays for host::Plugin::start's private directory and listening
//     socket, a few tens of microseconds; the end-to-end harness times from
//     the exec alone.
//   - BM_IdleRSS: resident memory right after the handshake as tirn.ping
//     reports it ("rss_kb"; target: at most 4 MiB), as counters.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "host/plugin.h"
#include "host/tempdir.h"

namespace {

std::vector<std::string> pluginEnv(const std::string& state) {
  std::vector<std::string> env;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  env.push_back("HOME=" + state);
  env.push_back("TIRN_STATE_DIR=" + state);
  return env;
}

void BM_StartToHello(benchmark::State& state) {
  auto dir = host::TempDir::create("tirn-startup-bench-");
  if (!dir) return state.SkipWithError("no temporary directory");
  const auto env = pluginEnv(dir->path());
  for (auto _ : state) {
    auto p = host::Plugin::start(TIRN_BINARY_DIR "/tirn-terminal", env);
    if (!p) return state.SkipWithError("the plugin did not start");
    if (!p->readHello()) return state.SkipWithError("no hello");
    state.PauseTiming();
    p->kill();
    (void)p->waitExit(std::chrono::seconds(5));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToHello)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_IdleRSS(benchmark::State& state) {
  auto dir = host::TempDir::create("tirn-startup-bench-");
  if (!dir) return state.SkipWithError("no temporary directory");
  double sum = 0;
  for (auto _ : state) {
    auto p = host::Plugin::start(TIRN_BINARY_DIR "/tirn-terminal", pluginEnv(dir->path()));
    if (!p || !p->handshake()) return state.SkipWithError("the plugin did not start");
    auto ping = p->call("tirn.ping");
    json::Value v;
    if (!ping || ping->Error || !json::decode(ping->Result.text, v) || v.find("rss_kb") == nullptr)
      return state.SkipWithError("tirn.ping failed");
    sum += std::stod(v.find("rss_kb")->text);
    (void)p->stop();
  }
  state.counters["rss_kb"] = sum / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdleRSS)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
