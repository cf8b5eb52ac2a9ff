// Printing, moving and editing: what the characters and controls of a
// session's output do to the state. Sequences are dispatched in
// sequences.cpp; resize() is in resize.cpp.
//
// Wide characters: the cell after a wide character's is its tail, and no
// operation leaves a head without its tail or a tail without its head:
// whatever overwrites, erases, inserts or deletes across one half blanks
// the other (mendWide).
#include "devhost/screen/state.h"

#include <algorithm>

#include "devhost/screen/widths.h"

namespace devhost::screen {

namespace {

// After an insertion: a head pushed to the last column lost its tail.
void mendEnd(Line& l, int cols) {
  if (l.size() == cols && !l.tail(cols - 1)) {
    const std::u32string c = l.chars(cols - 1);
    if (!c.empty() && charWidth(c[0]) == 2) l.set(cols - 1, 0, l.raw(cols - 1) >> kPenShift);
  }
}

}  // namespace

State::State(int cols, int rows, size_t maxHistory)
    : cols_(std::clamp(cols, 1, kMaxSize)),
      rows_(std::clamp(rows, 1, kMaxSize)),
      main_(cols_, rows_, maxHistory),
      alt_(cols_, rows_, 0),
      bottom_(rows_ - 1) {
  defaultTabs(0);
}

void State::defaultTabs(int from) {
  tabs_.resize(static_cast<size_t>(cols_));
  for (int c = from; c < cols_; ++c) tabs_[c] = c % 8 == 0;
}

// Blanks the halves of wide characters cut by the edges of [from, to).
void State::mendWide(Line& l, int from, int to) {
  const auto blank = [&](int x) { l.set(x, 0, 0); };
  if (from > 0 && l.tail(from)) {
    blank(from - 1);
    blank(from);
  }
  if (to < cols_ && l.tail(to)) blank(to);
}

void State::print(char32_t cp) {
  if (cp >= 0x20 && cp <= 0x7e && charsets_.graphics()) cp += kGraphicsBase;
  const int w = charWidth(cp);
  if (w > 0 && !joining_ && cp != kJoiner) {
    put(cp, w);
  } else if (w >= 0) {
    printJoined(cp, w);
  }
}

// A mark, a joiner, or what a joiner joins. A joiner (ZWJ) is held until
// the next character that is not ASCII, which then goes with it into the
// cell before the cursor, whatever came between, as tmux joins them: an
// emoji sequence is one cell of its first character's width.
void State::printJoined(char32_t cp, int width) {
  if (cp == kJoiner) {
    joining_ = true;
  } else if (joining_ && cp >= 0x80 && !isGraphics(cp)) {
    joining_ = false;
    join(cp);
  } else if (width == 0) {
    addMark(cp);
  } else {
    put(cp, width);
    return;
  }
  last_ = 0;  // REP repeats nothing after a mark
}

void State::printAscii(const unsigned char* p, size_t n) {
  if (charsets_.graphics() || modes_.insert) {
    for (size_t i = 0; i < n; ++i) print(p[i]);
    return;
  }
  if (cursor_.pending && !modes_.autowrap) return;
  while (n > 0) {
    if (cursor_.pending) wrap();
    Line& l = line();
    const int x = cursor_.x;
    const int k = static_cast<int>(std::min<size_t>(n, static_cast<size_t>(cols_ - x)));
    mendWide(l, x, x + k);
    const uint32_t pen = l.intern(pen_) << kPenShift;
    uint32_t* c = l.span(x, k);
    for (int i = 0; i < k; ++i) c[i] = p[i] | pen;
    last_ = p[k - 1];
    p += k;
    n -= static_cast<size_t>(k);
    if (x + k < cols_) {
      cursor_.x = x + k;
      continue;
    }
    cursor_.x = cols_ - 1;
    cursor_.pending = modes_.autowrap;
    if (!modes_.autowrap && n > 0) {  // the rest overwrite the last column, the last one stays
      c[k - 1] = p[n - 1] | pen;
      last_ = p[n - 1];
      n = 0;
    }
  }
}

void State::put(char32_t cp, int width) {
  if (cursor_.pending) {
    if (!modes_.autowrap) return;  // past the margin with nowhere to go
    wrap();
  }
  if (width == 2 && cursor_.x == cols_ - 1) {
    // It does not fit: the last column stays as it was and the character
    // goes on the next line, or nowhere without autowrap.
    if (!modes_.autowrap || cols_ < 2) return;
    line().skipped = true;
    wrap();
  }
  Line& l = line();
  const int x = cursor_.x;
  if (modes_.insert) {
    mendWide(l, x, x);
    l.insert(x, width, cols_, Pen{});
    mendEnd(l, cols_);
  }
  mendWide(l, x, x + width);
  const uint32_t pen = l.intern(pen_);
  l.set(x, cp, pen);
  if (width == 2) l.set(x + 1, kWideTail, pen);
  last_ = cp < 0x7f || isGraphics(cp) ? cp : 0;
  if (x + width >= cols_) {
    cursor_.x = cols_ - 1;
    cursor_.pending = modes_.autowrap;
  } else {
    cursor_.x = x + width;
  }
}

// The text goes on on the next line. The line is marked as going on only
// when the cursor does reach the next one (at the bottom of the screen
// below the region it stays where it is).
void State::wrap() {
  if (cursor_.y == bottom_ || cursor_.y < rows_ - 1) line().wrapped = true;
  linefeed();
  cursor_.x = 0;
  cursor_.pending = false;
}

// The cell a mark goes on: the one before the cursor (or under it, just
// past the last column), the head of a wide one; -1 for none.
int State::markCell() {
  int x = cursor_.pending ? cursor_.x : cursor_.x - 1;
  if (x >= 0 && line().tail(x)) --x;
  return x;
}

void State::addMark(char32_t mark) {
  if (const int x = markCell(); x >= 0) line().addMark(x, mark);
}

// The joiner and `cp` both, or neither when the cell has no room for two.
void State::join(char32_t cp) {
  const int x = markCell();
  if (x < 0 || line().codes(x).size() + 2 > kMaxCluster) return;
  line().addMark(x, kJoiner);
  line().addMark(x, cp);
}

void State::control(unsigned char c) {
  last_ = 0;
  switch (c) {
    case 0x08:
      if (cursor_.pending) {
        cursor_.pending = false;  // from just past the last column
      } else if (cursor_.x > 0) {
        --cursor_.x;
      } else if (cursor_.y > 0 && grid().row(cursor_.y - 1).wrapped) {
        // Back over a soft wrap to the end of the line above, as tmux does.
        --cursor_.y;
        cursor_.x = cols_ - 1;
      }
      return;
    case 0x09: tab(1); return;
    case 0x0a:
    case 0x0b:
    case 0x0c: linefeed(); return;
    case 0x0d:
      cursor_.x = 0;
      cursor_.pending = false;
      return;
    case 0x0e: charsets_.shifted = true; return;
    case 0x0f: charsets_.shifted = false; return;
    default: return;
  }
}

// A pending wrap stays pending below, as in tmux.
void State::linefeed() {
  if (cursor_.y == bottom_) {
    grid().scrollUp(top_, bottom_, 1, pen_.erased(), true);
  } else if (cursor_.y < rows_ - 1) {
    ++cursor_.y;
  }
}

void State::reverseIndex() {
  if (cursor_.y == top_) grid().scrollDown(top_, bottom_, 1, pen_.erased());
  else if (cursor_.y > 0) --cursor_.y;
}

void State::moveTo(int x, int y) {
  cursor_.x = std::clamp(x, 0, cols_ - 1);
  cursor_.y = std::clamp(y, 0, rows_ - 1);
  cursor_.pending = false;
}

void State::moveToRelative(int x, int y) {
  if (modes_.origin) {
    moveTo(x, std::clamp(top_ + y, top_, bottom_));
  } else {
    moveTo(x, y);
  }
}

void State::up(int n) {
  const int limit = cursor_.y >= top_ ? top_ : 0;
  moveTo(cursor_.x, std::max(cursor_.y - n, limit));
}

void State::down(int n) {
  const int limit = cursor_.y <= bottom_ ? bottom_ : rows_ - 1;
  moveTo(cursor_.x, std::min(cursor_.y + n, limit));
}

void State::tab(int n) {
  if (cursor_.pending) return;
  for (int i = 0; i < n && cursor_.x < cols_ - 1; ++i) {
    int x = cursor_.x + 1;
    while (x < cols_ - 1 && !tabs_[x]) ++x;
    cursor_.x = x;
  }
}

void State::backTab(int n) {
  cursor_.pending = false;
  for (int i = 0; i < n && cursor_.x > 0; ++i) {
    int x = cursor_.x - 1;
    while (x > 0 && !tabs_[x]) --x;
    cursor_.x = x;
  }
}

void State::eraseCells(int from, int to) {
  Line& l = line();
  to = std::min(to, cols_);
  mendWide(l, from, to);
  l.erase(from, to, pen_.erased());
}

void State::blankRow(Line& l) const {
  l.clear();
  if (!pen_.erased().plain()) l.erase(0, cols_, pen_.erased());
}

void State::eraseInLine(int mode) {
  switch (mode) {
    case 0:
      if (cursor_.pending) return;
      eraseCells(cursor_.x, cols_);
      line().wrapped = false;
      return;
    case 1: eraseCells(0, cursor_.pending ? cols_ : cursor_.x + 1); return;
    case 2: blankRow(line()); return;
    default: return;
  }
}

void State::eraseInDisplay(int mode) {
  switch (mode) {
    case 0:
      if (cursor_.x == 0 && cursor_.y == 0 && !cursor_.pending) {
        clearScreen();
        return;
      }
      eraseInLine(0);
      for (int r = cursor_.y + 1; r < rows_; ++r) blankRow(grid().row(r));
      return;
    case 1:
      for (int r = 0; r < cursor_.y; ++r) blankRow(grid().row(r));
      eraseInLine(1);
      return;
    case 2: clearScreen(); return;
    case 3: main_.clearHistory(); return;
    default: return;
  }
}

// ED 2, or ED 0 from the top left: as tmux does, what the main screen
// showed goes to its scrollback first.
void State::clearScreen() {
  int used = 0;
  for (int r = 0; r < rows_; ++r)
    if (grid().row(r).size() > 0) used = r + 1;
  if (!alternate_) main_.scrollUp(0, rows_ - 1, used, Pen{}, true);
  for (int r = 0; r < rows_; ++r) blankRow(grid().row(r));
}

// Inside the region, lines move down to its bottom; outside it, to the
// screen's (as in tmux).
int State::linesBottom() const { return cursor_.y >= top_ && cursor_.y <= bottom_ ? bottom_ : rows_ - 1; }

void State::insertLines(int n) { grid().scrollDown(cursor_.y, linesBottom(), n, pen_.erased()); }

void State::deleteLines(int n) { grid().scrollUp(cursor_.y, linesBottom(), n, pen_.erased(), false); }

void State::insertChars(int n) {
  if (cursor_.pending) return;
  Line& l = line();
  mendWide(l, cursor_.x, cursor_.x);
  l.insert(cursor_.x, n, cols_, pen_.erased());
  mendEnd(l, cols_);
}

void State::deleteChars(int n) {
  if (cursor_.pending) return;
  Line& l = line();
  n = std::min(n, cols_ - cursor_.x);
  mendWide(l, cursor_.x, cursor_.x + n);
  l.remove(cursor_.x, n, cols_, pen_.erased());
}

void State::alignmentTest() {
  top_ = 0;
  bottom_ = rows_ - 1;
  for (int r = 0; r < rows_; ++r) {
    Line& l = grid().row(r);
    l.clear();
    std::fill_n(l.span(0, cols_), cols_, static_cast<uint32_t>('E'));
  }
  moveTo(0, 0);
}

// REP repeats a character printed just before it, and only an ASCII one
// (line drawing included), up to the right margin, as tmux does.
void State::repeat(char32_t c, int n) {
  if (c == 0) return;
  for (int i = 0; i < n && !cursor_.pending; ++i) put(c, 1);
}

}  // namespace devhost::screen
