// links: tirn_devhost_screen tirn_base
// The server's screen model against any output: the first bytes give a
// size, a second size and where in the output the resize to it comes; the
// rest is output. Nothing may fault, and the redraw must be exact: a fresh
// screen of the same size fed the redraw holds the same state. A redraw
// cut to a small budget is drawn too, for the path that leaves scrollback
// out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devhost/screen/screen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const int cols = 1 + data[0] % 40, rows = 1 + data[1] % 12;
  const int cols2 = 1 + data[2] % 40, rows2 = 1 + data[3] % 12;
  const std::string_view out(reinterpret_cast<const char*>(data + 5), size - 5);
  const size_t split = out.size() * data[4] / 255;
  constexpr int kScrollback = 30;

  devhost::Screen a(cols, rows, kScrollback);
  a.feed(out.substr(0, split));
  a.resize(cols2, rows2);
  a.feed(out.substr(split));
  (void)a.text();
  (void)a.redraw(a.rows() + 3, 200);

  devhost::Screen b(a.cols(), a.rows(), kScrollback);
  b.feed(a.redraw());
  if (const std::string d = a.difference(b); !d.empty()) {
    std::fprintf(stderr, "redraw differs: %s\n", d.c_str());
    std::abort();
  }
  return 0;
}
