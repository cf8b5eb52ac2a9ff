// What a terminal smaller than its session pays to show the session's
// top-left part (screen/view.h): an update of an 80x24 view of a 200x60
// screen after each piece of a full-screen program's output (every row
// changes) and after each line of plain output (one row of the view
// changes, the rest compared), beside the feed of the same output alone.
#include <benchmark/benchmark.h>

#include <string>

#include "devhost/screen/screen.h"
#include "devhost/screen/view.h"

namespace {

constexpr int kCols = 200, kRows = 60, kViewCols = 80, kViewRows = 24;

// One frame: every row of the screen written again.
std::string frame(int n) {
  std::string out = "\x1b[H";
  for (int r = 1; r <= kRows; ++r)
    out += "\x1b[" + std::to_string(r) + ";1H\x1b[7m" + std::to_string(n) + "\x1b[0m " +
           std::string(150, static_cast<char>('a' + (r + n) % 26)) + "\x1b[K";
  return out;
}

void feedAndView(benchmark::State& state, bool view, bool frames) {
  devhost::Screen screen(kCols, kRows, 0);
  devhost::ScreenView painter;
  const std::string line = "plain output of a build, one line after another, as make prints it\r\n";
  const std::string chunks[2] = {frames ? frame(1) : line, frames ? frame(2) : line};
  size_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    const std::string& c = chunks[i++ & 1];
    screen.feed(c);
    bytes += c.size();
    if (view) benchmark::DoNotOptimize(painter.update(screen, kViewCols, kViewRows));
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_FramesFed(benchmark::State& s) { feedAndView(s, false, true); }
void BM_FramesFedAndViewed(benchmark::State& s) { feedAndView(s, true, true); }
void BM_LinesFed(benchmark::State& s) { feedAndView(s, false, false); }
void BM_LinesFedAndViewed(benchmark::State& s) { feedAndView(s, true, false); }

BENCHMARK(BM_FramesFed);
BENCHMARK(BM_FramesFedAndViewed);
BENCHMARK(BM_LinesFed);
BENCHMARK(BM_LinesFedAndViewed);

}  // namespace

BENCHMARK_MAIN();
