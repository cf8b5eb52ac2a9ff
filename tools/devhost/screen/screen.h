// A session's screen, as the server keeps it: every byte of the session's
// output goes through feed() in order, whether or not a client shows it,
// and redraw() writes what a terminal needs to show the same: the lines
// that scrolled off the main screen, the screen with its cells, colours
// and attributes, and the state a program set (cursor, modes, scroll
// region, title, the pen for the output that follows).
//
// The screen itself is libvterm's (Debian's libvterm-dev); beside it,
// TermModes follows the modes the library keeps to itself, and WideChars
// makes its widths those of glibc. The library's answers to queries go
// nowhere: the model answers nothing, and a redraw holds no query.
//
// Scrollback: each line that leaves the top of the main screen is kept as
// the bytes that draw it, up to `scrollbackLines` lines, the oldest
// dropped first. The main screen is kept as well while a program shows
// the alternate one (the library shows only the active one), as it was
// when the program switched, so that a redraw puts it under the alternate
// screen and a program that quits leaves it as it was.
//
// Not thread-safe: the server's loop owns each one.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devhost/screen/term_modes.h"
#include "devhost/screen/wide_chars.h"

struct VTerm;
struct VTermScreen;
struct VTermState;

namespace devhost {

class Screen {
 public:
  static constexpr int kDefaultScrollback = 2000;

  Screen(int cols, int rows, int scrollbackLines = kDefaultScrollback);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void feed(std::string_view bytes);
  void resize(int cols, int rows);

  // The bytes that show this screen on a terminal of `rows` rows (at
  // least the screen's) whose cursor is at the start of a line, in its
  // initial modes: scrollback, screen, state. The session's area is the
  // top left; rows below it are left blank.
  std::string redraw(int rows = 0) const;

  int cols() const { return cols_; }
  int rows() const { return rows_; }
  size_t scrollbackSize() const { return scrollback_.size(); }
  bool alternate() const { return modes_.alternate(); }
  // The last title its program set (OSC 0 or 2), or empty.
  const std::string& title() const { return title_; }
  // The cursor's row and column, from 0.
  std::pair<int, int> cursor() const;
  // The screen's text, rows joined by line feeds, trailing blanks dropped:
  // for tests.
  std::string text() const;

 private:
  struct Snapshot;  // the main screen, kept while the alternate one shows
  friend struct ScreenCallbacks;
  void takeSnapshot();
  void write(std::string_view bytes);
  std::string drawRow(int row) const;
  std::string stateSequence() const;

  int cols_, rows_;
  size_t maxScrollback_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTermState* state_ = nullptr;
  TermModes modes_;
  WideChars wide_;
  std::deque<std::string> scrollback_;
  std::unique_ptr<Snapshot> main_;
  std::string title_;
  bool cursorVisible_ = true;
  bool cursorBlink_ = true;
  int cursorShape_ = 1;  // block
};

}  // namespace devhost
