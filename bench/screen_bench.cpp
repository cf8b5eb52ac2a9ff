// The devhost server's screen model: what feeding it costs per byte of
// output, by content (shell-like text with colours, a full-screen
// program's redraws, random bytes), and what one redraw of a full screen
// with full scrollback costs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "devhost/screen/screen.h"

namespace {

std::string textOutput() {
  std::string out;
  for (int i = 0; out.size() < (1u << 20); ++i)
    out += "\x1b[01;34mdir" + std::to_string(i) + "\x1b[0m  file-" + std::to_string(i * 7) +
           ".txt  some more words of a listing that fills the line\r\n";
  return out;
}

std::string fullScreenOutput() {
  std::string out;
  for (int frame = 0; out.size() < (1u << 20); ++frame) {
    out += "\x1b[H";
    for (int r = 1; r <= 60; ++r)
      out += "\x1b[" + std::to_string(r) + ";1H\x1b[7m" + std::to_string(frame) + "\x1b[0m " +
             std::string(150, static_cast<char>('a' + r % 26)) + "\x1b[K";
  }
  return out;
}

std::string randomOutput() {
  std::mt19937 gen(7);  // NOLINT(bugprone-random-generator-seed): the same output on every run
  std::string out(1u << 20, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

void feed(benchmark::State& state, const std::string& data) {
  devhost::Screen screen(200, 60);
  for (auto _ : state) screen.feed(data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_FeedText(benchmark::State& state) { feed(state, textOutput()); }
void BM_FeedFullScreen(benchmark::State& state) { feed(state, fullScreenOutput()); }
void BM_FeedRandom(benchmark::State& state) { feed(state, randomOutput()); }

void BM_RedrawFullScrollback(benchmark::State& state) {
  devhost::Screen screen(200, 60);
  for (int i = 0; i < 3000; ++i)
    screen.feed("\x1b[3" + std::to_string(i % 8) + "m" + std::string(200, static_cast<char>('0' + i % 10)) +
                "\x1b[0m\r\n");
  size_t bytes = 0;
  for (auto _ : state) bytes = screen.redraw().size();
  state.counters["redraw_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_FeedText);
BENCHMARK(BM_FeedFullScreen);
BENCHMARK(BM_FeedRandom);
BENCHMARK(BM_RedrawFullScrollback);

}  // namespace

BENCHMARK_MAIN();
