#include "devhost/screen/screen.h"

#include <algorithm>

namespace devhost {

Screen::Screen(int cols, int rows, int scrollbackLines)
    : state_(cols, rows, static_cast<size_t>(std::max(0, scrollbackLines))) {}

std::string Screen::text() const {
  std::string out;
  const screen::Grid& g = state_.grid();
  for (int r = 0; r < g.rows(); ++r) {
    std::string line;
    const screen::Line& l = g.row(r);
    for (int x = 0; x < g.cols(); ++x)
      if (!l.tail(x)) l.appendUtf8(line, x);
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    if (r + 1 < g.rows()) out += '\n';
  }
  return out;
}

}  // namespace devhost
