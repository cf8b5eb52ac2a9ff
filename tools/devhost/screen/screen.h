// A session's screen, as the server keeps it: every byte of the session's
// output goes through feed() in order, whether or not a client shows it,
// and redraw() writes what a terminal needs to show the same: the lines
// that scrolled off the main screen, the screen with its cells, colours
// and attributes, and the state a program set (cursor, modes, saved
// cursors, scroll region, tab stops, character sets, title, the pen for
// the output that follows).
//
// The model is our own, in this folder: a parser (parser.h) drives a
// terminal's state (state.h), which keeps its lines in a ring (grid.h) of
// compact cells (line.h), with glibc's character widths (widths.h). No
// output can make it write out of bounds or hold more than its bounds;
// it answers nothing, and a redraw holds no query.
//
// A redraw is exact: fed to a fresh screen of the same size, it makes the
// same state (difference() is empty). Its scrollback is bounded: the
// redraw takes about kRedrawBudget bytes at most, which bounds what an
// attach costs the server, the client and the page; scrollback that does
// not fit is left out, oldest first, and a line at the top says how many
// lines. The screen itself is always drawn, whatever its size (a large
// one reaches its client in parts: server/redraw_parts.cpp).
//
// Scrollback: lines that leave the top of the main screen (the whole
// screen scrolling, not a region) are kept, up to `scrollbackLines`, the
// oldest dropped first; CSI 3 J empties it. The main screen is kept under
// the alternate one. A resize reflows the lines that wrapped softly.
//
// Not thread-safe: the server's loop owns each one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "devhost/screen/parser.h"
#include "devhost/screen/state.h"

namespace devhost {

class Screen {
 public:
  static constexpr int kDefaultScrollback = 2000;
  static constexpr size_t kRedrawBudget = screen::State::kDefaultDrawBudget;

  Screen(int cols, int rows, int scrollbackLines = kDefaultScrollback);
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void feed(std::string_view bytes) { parser_.feed(bytes, state_); }
  void resize(int cols, int rows) { state_.resize(cols, rows); }

  // The bytes that show this screen on a terminal of `rows` rows (at
  // least the screen's) whose cursor is at the start of a line, in its
  // initial modes: scrollback, screen, state. The session's area is the
  // top left; rows below it are left blank.
  std::string redraw(int rows = 0) const { return state_.draw(rows, kRedrawBudget); }
  std::string redraw(int rows, size_t budget) const { return state_.draw(rows, budget); }

  int cols() const { return state_.cols(); }
  int rows() const { return state_.rows(); }
  size_t scrollbackSize() const { return state_.mainGrid().history(); }
  bool alternate() const { return state_.alternate(); }
  // The last title its program set (OSC 0 or 2), or empty.
  const std::string& title() const { return state_.title(); }
  // The cursor's row and column, from 0.
  std::pair<int, int> cursor() const { return {state_.cursor().y, state_.cursor().x}; }
  // The screen's text, rows joined by line feeds, trailing blanks dropped:
  // for tests.
  std::string text() const;
  // Empty when the two hold the same state, else what differs first.
  std::string difference(const Screen& other) const { return state_.difference(other.state_); }
  const screen::State& state() const { return state_; }

 private:
  screen::Parser parser_;
  screen::State state_;
};

}  // namespace devhost
