#include "devhost/screen/grid.h"

#include <algorithm>
#include <utility>

namespace devhost::screen {

Grid::Grid(int cols, int rows, size_t maxHistory) : cols_(cols), rows_(rows), maxHistory_(maxHistory) {
  ring_.resize(static_cast<size_t>(rows));
  count_ = ring_.size();
}

void Grid::blankLine(Line& line, const Pen& erased) const {
  line.clear();
  if (!erased.plain()) line.erase(0, cols_, erased);
}

// The slot the new bottom row takes when the whole screen scrolls up.
Line& Grid::newBottom() {
  if (history_ < maxHistory_) {
    ++history_;
    if (count_ < ring_.size()) return ring_[at(count_++)];
    if (start_ != 0) {
      std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(start_), ring_.end());
      start_ = 0;
    }
    if (ring_.capacity() < static_cast<size_t>(rows_) + maxHistory_)
      ring_.reserve(static_cast<size_t>(rows_) + maxHistory_);
    ring_.emplace_back();
    ++count_;
    return ring_.back();
  }
  // The oldest line (of scrollback, or the top row when none is kept)
  // is the one to reuse.
  Line& reused = ring_[start_];
  start_ = at(1);
  return reused;
}

void Grid::scrollUp(int top, int bottom, int n, const Pen& erased, bool toHistory) {
  n = std::min(n, bottom - top + 1);
  if (n <= 0) return;
  const bool whole = top == 0 && bottom == rows_ - 1;
  if (whole && (toHistory || maxHistory_ == 0)) {
    for (int i = 0; i < n; ++i) {
      Line& bottom = newBottom();
      blankLine(bottom, erased);
      bottom.take(spare_);
      if (history_ > 0) ring_[at(history_ - 1)].pack(spare_);
    }
    return;
  }
  if (toHistory && maxHistory_ > 0) {
    for (int i = 0; i < n; ++i) pushRegionTop(top, bottom, erased);
    return;
  }
  rotate(top, bottom, n, erased);
}

// A region's top row to the scrollback, as tmux keeps it: the whole screen
// scrolls up into the scrollback, then the rows above the region come back
// down over its top row, and the blank row that came in at the bottom goes
// up to the region's bottom.
void Grid::pushRegionTop(int top, int bottom, const Pen& erased) {
  blankLine(newBottom(), erased);
  const size_t h = history_;
  rotateRight(h - 1, h - 1 + static_cast<size_t>(top));
  rotateRight(h + static_cast<size_t>(bottom), h + static_cast<size_t>(rows_) - 1);
  ring_[at(h - 1)].pack(spare_);
}

// Logical lines [from, to] rotated by one: the last becomes the first.
void Grid::rotateRight(size_t from, size_t to) {
  if (from >= to) return;
  Line last = std::move(ring_[at(to)]);
  for (size_t i = to; i > from; --i) ring_[at(i)] = std::move(ring_[at(i - 1)]);
  ring_[at(from)] = std::move(last);
}

// Rows [top, bottom] rotated by n (up for n > 0), the n rows that come
// in blank.
void Grid::rotate(int top, int bottom, int n, const Pen& erased) {
  const int h = bottom - top + 1;
  std::vector<Line> lines(static_cast<size_t>(h));
  for (int i = 0; i < h; ++i) lines[i] = std::move(row(top + i));
  const int shift = n > 0 ? n : h + n;
  for (int i = 0; i < h; ++i) {
    Line& line = row(top + i);
    line = std::move(lines[(i + shift) % h]);
    if (n > 0 ? i >= h - n : i < -n) blankLine(line, erased);
  }
}

void Grid::scrollDown(int top, int bottom, int n, const Pen& erased) {
  n = std::min(n, bottom - top + 1);
  if (n <= 0) return;
  rotate(top, bottom, -n, erased);
  // The bottom row goes on nowhere: what followed it was pushed off.
  if (bottom == rows_ - 1) row(bottom).wrapped = false;
}

void Grid::clearHistory() {
  for (size_t i = 0; i < history_; ++i) ring_[at(i)].release();
  start_ = at(history_);
  count_ -= history_;
  history_ = 0;
}

std::vector<Line> Grid::take() {
  std::vector<Line> lines;
  lines.reserve(count_);
  for (size_t i = 0; i < count_; ++i) lines.push_back(std::move(ring_[at(i)]));
  ring_.clear();
  start_ = count_ = history_ = 0;
  return lines;
}

void Grid::put(int cols, int rows, std::vector<Line> lines) {
  cols_ = cols;
  rows_ = rows;
  if (lines.size() < static_cast<size_t>(rows)) lines.resize(static_cast<size_t>(rows));
  const size_t drop = lines.size() - static_cast<size_t>(rows) > maxHistory_
                          ? lines.size() - static_cast<size_t>(rows) - maxHistory_
                          : 0;
  if (drop > 0) lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop));
  ring_ = std::move(lines);
  start_ = 0;
  count_ = ring_.size();
  history_ = count_ - static_cast<size_t>(rows);
}

}  // namespace devhost::screen
