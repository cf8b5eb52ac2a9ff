// A top-left view of a session's screen on a smaller terminal, as tmux
// draws a client that is smaller than its window: the rows and columns
// that fit, cut at the terminal's edges, instead of the session's output
// as it came, whose lines would wrap and whose cursor moves would land
// outside the terminal, so that a full-screen program's last rows (vim's
// status line, say) would be written over the rows above.
//
// update() compares with what it drew last and writes only the rows that
// changed, then the cursor (hidden when it is outside the view), the
// modes that keys and the mouse depend on (cursor keys, keypad, mouse
// reporting, bracketed paste, focus) and the title. Nothing it writes is
// a query; the title is kept without controls by the model.
#pragma once

#include <string>
#include <vector>

#include "devhost/screen/screen.h"

namespace devhost {

class ScreenView {
 public:
  // The bytes that bring a terminal that shows what the last update drew
  // (anything, after forget()) to the top-left `cols` x `rows` of `s`.
  std::string update(const Screen& s, int cols, int rows);
  // The terminal shows something else now: the next update clears it and
  // draws everything.
  void forget() { whole_ = true; }

 private:
  std::vector<std::string> rows_;
  screen::Modes modes_;
  std::string title_;
  bool whole_ = true;
};

}  // namespace devhost
