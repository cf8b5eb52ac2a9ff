// Resizing. The main screen reflows as tmux's does: lines that wrapped
// softly are joined into the text they were printed as and wrapped again at
// the new width, so narrowing keeps every character (the lines grow into
// the scrollback) and widening joins them back. The cursor stays on its
// character; the screen's top row stays the top while the cursor fits
// below it. The alternate screen is cut or padded: the program on it draws
// it again for the new size.
//
// The scroll region goes back to the whole screen and pending wraps are
// dropped, as terminals do on a resize.
#include <algorithm>

#include "devhost/screen/state.h"
#include "devhost/screen/widths.h"

namespace devhost::screen {

namespace {

// A place in the text: a logical line and a cell in it, found again after
// the rewrap as a row and column.
struct Place {
  size_t offset = 0;  // cells from the logical line's start
  size_t row = 0;
  int col = 0;
};

void copyCell(const Line& from, int fx, Line& to, int tx) {
  const uint32_t pen = to.intern(from.pen(fx));
  const char32_t c = from.ch(fx);
  if (!isCluster(c)) {
    to.set(tx, c, pen);
    return;
  }
  const std::u32string chars = from.codes(fx);
  to.set(tx, chars[0], pen);
  for (size_t i = 1; i < chars.size(); ++i) to.addMark(tx, chars[i]);
}

struct Cell {
  const Line* line;
  int x;
};

// One logical line's cells wrapped at `cols` onto the end of `out`;
// places in it get their rows and columns.
void rewrap(const std::vector<Cell>& cells, int cols, std::vector<Line>& out, std::vector<Place*>& places) {
  out.emplace_back();
  int col = 0;
  std::vector<std::pair<size_t, int>> at(cells.size() + 1);
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    const bool wideHead = c.line->head(c.x);
    const bool tail = c.line->tail(c.x);
    if (cols < 2 && (wideHead || tail)) continue;  // no room for it on a one-column screen
    if (!tail && (col == cols || (wideHead && col == cols - 1))) {
      out.back().wrapped = true;
      out.back().skipped = col < cols;
      out.emplace_back();
      col = 0;
    }
    at[i] = {out.size() - 1, col};
    copyCell(*c.line, c.x, out.back(), col);
    ++col;
  }
  at[cells.size()] = {out.size() - 1, col};
  for (Place* p : places) {
    if (p->offset < cells.size()) {
      p->row = at[p->offset].first;
      p->col = at[p->offset].second;
    } else {
      p->row = out.size() - 1;
      p->col = std::min<int>(col + static_cast<int>(p->offset - cells.size()), cols - 1);
    }
  }
}

}  // namespace

void State::resize(int cols, int rows) {
  cols = std::clamp(cols, 1, kMaxSize);
  rows = std::clamp(rows, 1, kMaxSize);
  if (cols == cols_ && rows == rows_) return;
  const int oldCols = cols_;

  // The main screen, rewrapped, with the places to find again.
  // The main screen's cursor: the live one, or the one 1049 comes back to.
  Cursor altCursor{altSaved_.x, altSaved_.y, false};
  Cursor& mainCursor = alternate_ ? altCursor : cursor_;
  const size_t history = main_.history();
  std::vector<Line> old = main_.take();
  Place cursorAt, savedAt, topAt;
  std::vector<std::pair<size_t, Place*>> wanted = {{history + static_cast<size_t>(mainCursor.y), &cursorAt},
                                                   {history, &topAt}};
  if (!alternate_) wanted.emplace_back(history + static_cast<size_t>(saved_.cursor.y), &savedAt);
  std::vector<Line> lines;
  std::vector<Cell> cells;
  std::vector<Place*> here;
  for (size_t k = 0; k < old.size(); ++k) {
    const Line& l = old[k];
    for (auto& [row, place] : wanted) {
      if (row != k) continue;
      const int x = place == &topAt ? 0 : place == &cursorAt ? mainCursor.x : saved_.cursor.x;
      place->offset = cells.size() + static_cast<size_t>(x);
      here.push_back(place);
    }
    const bool goesOn = l.wrapped && k + 1 < old.size();
    int n = goesOn ? oldCols : l.used();
    if (goesOn && l.raw(oldCols - 1) == 0 && old[k + 1].head(0)) --n;  // the gap a wide character left
    for (int x = 0; x < n; ++x) cells.push_back({&l, x});
    if (goesOn) continue;
    rewrap(cells, cols, lines, here);
    cells.clear();
    here.clear();
  }

  // The screen: from the old top row down, or lower for the cursor to fit.
  size_t last = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].used() > 0) last = i;
  const size_t need = std::max(cursorAt.row, last);
  size_t start = std::max(topAt.row, need + 1 >= static_cast<size_t>(rows) ? need + 1 - rows : 0);
  start = std::min(start, cursorAt.row);
  lines.resize(start + static_cast<size_t>(rows));
  main_.put(cols, rows, std::move(lines));
  main_.row(rows - 1).wrapped = false;
  const auto placeCursor = [&](Cursor& c, const Place& p) {
    c.pending = false;
    c.x = std::clamp(p.col, 0, cols - 1);
    c.y = p.row < start ? 0 : std::min(static_cast<int>(p.row - start), rows - 1);
  };
  placeCursor(mainCursor, cursorAt);
  if (!alternate_) placeCursor(saved_.cursor, savedAt);
  if (alternate_ && altSaved_.set) {
    altSaved_.x = altCursor.x;
    altSaved_.y = altCursor.y;
  }

  // The alternate screen: rows off the top for the cursor to stay, lines cut.
  if (alternate_) {
    std::vector<Line> alt = alt_.take();
    const int off = std::max(0, cursor_.y - rows + 1);
    alt.erase(alt.begin(), alt.begin() + off);
    if (alt.size() > static_cast<size_t>(rows)) alt.resize(static_cast<size_t>(rows));
    for (Line& l : alt) {
      if (cols < oldCols) {
        if (l.head(cols - 1)) l.set(cols - 1, 0, l.raw(cols - 1) >> kPenShift);
        l.truncate(cols);
      }
      if (cols != oldCols) l.wrapped = false;
    }
    alt_.put(cols, rows, std::move(alt));
    alt_.row(rows - 1).wrapped = false;
    cursor_.y -= off;
    cursor_.pending = false;
    cursor_.x = std::min(cursor_.x, cols - 1);
    cursor_.y = std::min(cursor_.y, rows - 1);
  } else {
    alt_ = Grid(cols, rows, 0);
  }
  saved_.cursor.x = std::min(saved_.cursor.x, cols - 1);
  saved_.cursor.y = std::min(saved_.cursor.y, rows - 1);
  altSaved_.x = std::min(altSaved_.x, cols - 1);
  altSaved_.y = std::min(altSaved_.y, rows - 1);

  cols_ = cols;
  rows_ = rows;
  top_ = 0;
  bottom_ = rows - 1;
  const int oldTabs = static_cast<int>(tabs_.size());
  tabs_.resize(static_cast<size_t>(cols));
  if (cols > oldTabs) defaultTabs(oldTabs);
}

}  // namespace devhost::screen
