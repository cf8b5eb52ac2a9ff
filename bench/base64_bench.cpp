// base64 encoding of terminal output, the step every terminal.read answer
// pays per byte: 64 KiB (what one read of a busy pseudo-terminal returns)
// and 1 MiB (a full max_bytes read), of zeros and of random bytes, appended
// to an output buffer that already holds the start of the answer and keeps
// its capacity between rounds, as a reused writer would.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/base64.h"

namespace {

std::string bytesOf(bool random, size_t n) {
  std::string s(n, '\0');
  if (!random) return s;
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

void BM_Base64EncodeTo(benchmark::State& state) {
  const std::string data = bytesOf(state.range(1) != 0, static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.assign(R"({"data":")");
    base::base64EncodeTo(out, data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64EncodeTo)->ArgNames({"bytes", "random"})->ArgsProduct({{64 << 10, 1 << 20}, {0, 1}});

// A fresh output string each round, as json::encode makes one per answer.
void BM_Base64Encode(benchmark::State& state) {
  const std::string data = bytesOf(true, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = base::base64Encode(data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64Encode)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
