// The devhost server's screen model: what feeding it costs per byte of
// output, by content (plain text as `cat` prints it, a coloured listing, a
// full-screen program's redraws, zeros, random bytes, output that changes
// colour at every character) and by size (80x24, 200x60), and what one
// redraw of a full screen with full scrollback costs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "devhost/screen/screen.h"

namespace {

constexpr size_t kSize = 1u << 20;

std::string plainText() {
  static const char* const kWords[] = {"the", "screen",  "model",   "keeps", "every",   "line", "of",      "output",
                                       "a",   "session", "prints,", "and",   "redraws", "it",   "exactly."};
  std::mt19937 gen(3);  // NOLINT(bugprone-random-generator-seed): the same output on every run
  std::string out;
  while (out.size() < kSize) {
    std::string line;
    const size_t width = 20 + gen() % 100;
    while (line.size() < width) line += std::string(kWords[gen() % std::size(kWords)]) + " ";
    out += line + "\r\n";
  }
  return out;
}

std::string listing() {
  std::string out;
  for (int i = 0; out.size() < kSize; ++i)
    out += "\x1b[01;34mdir" + std::to_string(i) + "\x1b[0m  file-" + std::to_string(i * 7) +
           ".txt  some more words of a listing that fills the line\r\n";
  return out;
}

std::string fullScreen() {
  std::string out;
  for (int frame = 0; out.size() < kSize; ++frame) {
    out += "\x1b[H";
    for (int r = 1; r <= 60; ++r)
      out += "\x1b[" + std::to_string(r) + ";1H\x1b[7m" + std::to_string(frame) + "\x1b[0m " +
             std::string(150, static_cast<char>('a' + r % 26)) + "\x1b[K";
  }
  return out;
}

std::string zeros() { return std::string(kSize, '\0'); }

std::string randomBytes() {
  std::mt19937 gen(7);  // NOLINT(bugprone-random-generator-seed): the same output on every run
  std::string out(kSize, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A new true colour for every character, as an image viewer's half blocks.
std::string colourful() {
  std::string out;
  for (int i = 0; out.size() < kSize; ++i) {
    out += "\x1b[38;2;" + std::to_string(i % 256) + ";" + std::to_string(i / 7 % 256) + ";9;48;5;" +
           std::to_string(i % 200) + "m\xe2\x96\x80";
    if (i % 120 == 119) out += "\x1b[0m\r\n";
  }
  return out;
}

void feed(benchmark::State& state, const std::string& data) {
  devhost::Screen screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) screen.feed(data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_FeedPlainText(benchmark::State& state) { feed(state, plainText()); }
void BM_FeedListing(benchmark::State& state) { feed(state, listing()); }
void BM_FeedFullScreen(benchmark::State& state) { feed(state, fullScreen()); }
void BM_FeedZeros(benchmark::State& state) { feed(state, zeros()); }
void BM_FeedRandom(benchmark::State& state) { feed(state, randomBytes()); }
void BM_FeedColourful(benchmark::State& state) { feed(state, colourful()); }

void BM_RedrawFullScrollback(benchmark::State& state) {
  devhost::Screen screen(200, 60);
  for (int i = 0; i < 3000; ++i)
    screen.feed("\x1b[3" + std::to_string(i % 8) + "m" + std::string(200, static_cast<char>('0' + i % 10)) +
                "\x1b[0m\r\n");
  size_t bytes = 0;
  for (auto _ : state) bytes = screen.redraw().size();
  state.counters["redraw_bytes"] = static_cast<double>(bytes);
}

#define SIZES ->Args({80, 24})->Args({200, 60})
BENCHMARK(BM_FeedPlainText) SIZES;
BENCHMARK(BM_FeedListing) SIZES;
BENCHMARK(BM_FeedFullScreen) SIZES;
BENCHMARK(BM_FeedZeros) SIZES;
BENCHMARK(BM_FeedRandom) SIZES;
BENCHMARK(BM_FeedColourful) SIZES;
BENCHMARK(BM_RedrawFullScrollback);

}  // namespace

BENCHMARK_MAIN();
