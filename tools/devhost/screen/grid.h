// The lines of one screen and, for the main screen, its scrollback, in one
// ring: the oldest line of scrollback first, the screen's rows last. A
// scroll of the whole screen moves no line: the ring's start moves on, the
// line that left the top stays where it is as the newest line of
// scrollback (or, with the scrollback full or none kept, is cleared and
// becomes the new bottom row). A scroll inside a region moves the lines'
// handles, never their cells.
#pragma once

#include <cstddef>
#include <vector>

#include "devhost/screen/line.h"

namespace devhost::screen {

class Grid {
 public:
  Grid(int cols, int rows, size_t maxHistory);

  int cols() const { return cols_; }
  int rows() const { return rows_; }
  size_t history() const { return history_; }
  size_t maxHistory() const { return maxHistory_; }

  Line& row(int r) { return ring_[at(history_ + static_cast<size_t>(r))]; }
  const Line& row(int r) const { return ring_[at(history_ + static_cast<size_t>(r))]; }
  // Line i of scrollback, 0 the oldest.
  const Line& historyLine(size_t i) const { return ring_[at(i)]; }

  // Rows [top, bottom] move up by n, blank rows in `erased` coming in at
  // the bottom. With `toHistory`, the rows that leave the region's top go
  // to the scrollback, when one is kept (as tmux does for a region too).
  void scrollUp(int top, int bottom, int n, const Pen& erased, bool toHistory);
  void scrollDown(int top, int bottom, int n, const Pen& erased);
  // The scrollback emptied and its memory given back.
  void clearHistory();

  // Every line, scrollback first, the grid left empty; and back, the last
  // `rows` lines the screen, for a resize. The scrollback beyond its
  // bound is dropped, oldest first.
  std::vector<Line> take();
  void put(int cols, int rows, std::vector<Line> lines);

 private:
  size_t at(size_t logical) const {
    const size_t i = start_ + logical;
    return i >= ring_.size() ? i - ring_.size() : i;
  }
  Line& newBottom();
  void rotate(int top, int bottom, int n, const Pen& erased);
  void pushRegionTop(int top, int bottom, const Pen& erased);
  void rotateRight(size_t from, size_t to);
  void blankLine(Line& line, const Pen& erased) const;

  int cols_, rows_;
  size_t maxHistory_;
  std::vector<Line> ring_;
  size_t start_ = 0;             // the ring's oldest line
  size_t count_ = 0;             // lines in use: history_ + rows_
  size_t history_ = 0;           // lines of scrollback
  std::vector<uint32_t> spare_;  // cells' storage a packed line gave up
};

}  // namespace devhost::screen
