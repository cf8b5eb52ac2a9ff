// The redraw: the bytes that bring a terminal in its initial state, the
// cursor at the start of a line, to this state. In order:
//   - the scrollback, line after line, so that it scrolls into the
//     terminal's own; then the screen's rows (the main screen's, under the
//     alternate one when that shows);
//   - a line that wrapped softly is written to its last column and the next
//     one goes on from there, so the terminal wraps it as softly (a wide
//     character that did not fit in the last column wraps by itself again);
//     any other line ends with an erase to its end and CR LF;
//   - the pen is set only where it changes, by one SGR from plain;
//   - then the alternate screen (entered as 1049 does when it keeps a
//     cursor to come back to), the saved cursor (written with DECSC), the
//     region, tab stops, origin mode, the cursor (a pending wrap made
//     again by writing the last column's character over itself), the pen,
//     the character sets, the modes and the title.
// Characters are written in the ASCII set and in replace mode with
// autowrap on, so the sets and modes come after them. Nothing is a query.
#include <algorithm>

#include <fmt/format.h>

#include "devhost/screen/state.h"

namespace devhost::screen {

namespace {

struct Writer {
  std::string& out;
  Pen pen{};

  void setPen(const Pen& p) {
    if (p == pen) return;
    appendSgr(out, p);
    pen = p;
  }

  void cursorTo(int y, int x) { out += fmt::format("\x1b[{};{}H", y + 1, x + 1); }

  // A line, its first cell always written when the line before wrapped
  // into it (that write is what wraps). A line that wraps is written to its
  // last column, but for the column a wide character left unwritten when it
  // did not fit: that one is erased plain (the line the terminal scrolled
  // in may hold a background colour there) and the wide character, first
  // on `next`, wraps by itself, so that the terminal keeps the column as
  // unwritten as the program's output left it. A line that does not wrap
  // ends with an erase to its end, in the background colour of its last
  // cells when they are blanks in one.
  void line(const Line& l, int cols, bool continues, const Line* next) {
    const bool skip = l.wrapped && l.skipped && cols >= 2 && l.raw(cols - 1) == 0 && next != nullptr && next->head(0);
    int end = l.wrapped ? cols - (skip ? 1 : 0) : l.used();
    if (continues) end = std::max(end, 1);
    int fill = end;  // where the trailing blanks in a background colour start
    Pen fillPen{};
    if (!l.wrapped && end == cols && l.size() == cols) {
      const Pen& p = l.pen(cols - 1);
      if (!p.plain() && p == p.erased())
        while (fill > (continues ? 1 : 0) && isBlankIn(l, fill - 1, p)) --fill;
      if (fill < end) fillPen = p;
    }
    bool graphics = false;
    for (int x = 0; x < fill; ++x) {
      if (l.tail(x)) continue;
      setPen(l.pen(x));
      l.appendDrawn(out, x, graphics);
    }
    if (graphics) out += "\x1b(B";
    if (fill < end) {
      setPen(fillPen);
      out += "\x1b[K";
    } else if (skip || (!l.wrapped && end < cols)) {
      setPen(Pen{});
      out += "\x1b[K";
    }
  }

  static bool isBlankIn(const Line& l, int x, const Pen& p) {
    const char32_t c = l.ch(x);
    return (c == 0 || c == ' ') && l.pen(x) == p;
  }

  // Rows [0, rows) of `g`, from the cursor's line down.
  void rows(const Grid& g, int rows, bool continues) {
    for (int r = 0; r < rows; ++r) {
      const Line& l = g.row(r);
      line(l, g.cols(), r == 0 ? continues : g.row(r - 1).wrapped, r + 1 < rows ? &g.row(r + 1) : nullptr);
      if (!l.wrapped && r + 1 < rows) out += "\r\n";
    }
  }

  void charsets(const Charsets& c) {
    if (c.g0Graphics) out += "\x1b(0";
    if (c.g1Graphics) out += "\x1b)0";
    if (c.shifted) out += '\x0e';
  }
};

}  // namespace

std::string State::draw(int clientRows, size_t budget) const {
  // The screen and state first, to know what the scrollback may take.
  std::string screen;
  {
    Writer w{screen};
    w.rows(main_, rows_, main_.history() > 0 && main_.historyLine(main_.history() - 1).wrapped);
    for (int r = rows_; r < clientRows; ++r) screen += "\r\n\x1b[K";
    w.setPen(Pen{});
    if (altSaved_.set) {
      // 1049 keeps the cursor and pen to come back to; 1047 leaves again
      // without coming back when the main screen shows.
      w.cursorTo(altSaved_.y, altSaved_.x);
      appendSgr(screen, altSaved_.pen);
      screen += alternate_ ? "\x1b[?1049h\x1b[0m" : "\x1b[?1049h\x1b[?1047l\x1b[0m";
    } else if (alternate_) {
      screen += "\x1b[?1047h";
    }
    if (alternate_) {
      screen += "\x1b[H";
      w.rows(alt_, rows_, false);
      w.setPen(Pen{});
    }
    drawSaved(screen);
    drawState(screen);
  }

  std::string history;
  std::vector<size_t> starts;
  std::vector<Pen> pens;
  {
    Writer w{history};
    const size_t n = main_.history();
    for (size_t i = 0; i < n; ++i) {
      starts.push_back(history.size());
      pens.push_back(w.pen);
      const Line& l = main_.historyLine(i);
      w.line(l, cols_, i > 0 && main_.historyLine(i - 1).wrapped,
             i + 1 < n ? &main_.historyLine(i + 1) : &main_.row(0));
      if (!l.wrapped) history += "\r\n";
    }
    w.setPen(Pen{});
  }

  std::string out = "\x1b[0m\r";
  size_t from = 0;
  const size_t room = budget > screen.size() ? budget - screen.size() : 0;
  while (from < starts.size() && history.size() - starts[from] > room) ++from;
  if (from > 0) {
    out += fmt::format("[{} lines of scrollback not shown]\x1b[K\r\n", from);
    if (from < starts.size()) appendSgr(out, pens[from]);
  }
  if (from < starts.size()) out.append(history, starts[from]);
  out += screen;
  return out;
}

// The saved cursor, made again with DECSC: at this point the region is the
// whole screen, so origin mode moves nothing.
void State::drawSaved(std::string& out) const {
  const Saved& s = saved_;
  if (s == Saved{}) return;
  Writer w{out};
  if (s.origin) out += "\x1b[?6h";
  w.cursorTo(s.cursor.y, s.cursor.x);
  appendSgr(out, s.pen);
  w.charsets(s.charsets);
  out +=
      "\x1b"
      "7";
  if (s.origin) out += "\x1b[?6l";
  if (s.charsets.shifted) out += '\x0f';
  if (s.charsets.g0Graphics) out += "\x1b(B";
  if (s.charsets.g1Graphics) out += "\x1b)B";
  out += "\x1b[0m";
}

void State::drawState(std::string& out) const {
  Writer w{out};
  if (!wholeScreen()) out += fmt::format("\x1b[{};{}r", top_ + 1, bottom_ + 1);
  bool defaultTabs = true;
  for (int c = 0; c < cols_; ++c) defaultTabs = defaultTabs && tabs_[c] == (c % 8 == 0);
  if (!defaultTabs) {
    out += "\x1b[3g";
    for (int c = 0; c < cols_; ++c)
      if (tabs_[c]) out += fmt::format("\x1b[{}G\x1bH", c + 1);
  }
  // The cursor: CUP (inside the region under origin mode), or, above the
  // region under origin mode, DECSTBM's move to the top left and a move
  // down. A pending wrap is made again by writing the last column's
  // character over itself, in its own pen.
  const Line& l = grid().row(cursor_.y);
  int x = cursor_.x;
  if (cursor_.pending && l.tail(cols_ - 1)) x = cols_ - 2;
  if (modes_.origin && cursor_.y < top_) {
    out += fmt::format("\x1b[?6h\x1b[{};{}r", top_ + 1, bottom_ + 1);
    if (cursor_.y > 0) out += fmt::format("\x1b[{}B", cursor_.y);
    out += fmt::format("\x1b[{}G", x + 1);
  } else {
    if (modes_.origin) out += "\x1b[?6h";
    w.cursorTo(cursor_.y - (modes_.origin ? top_ : 0), x);
  }
  if (cursor_.pending) {
    appendSgr(out, l.pen(x));
    bool graphics = false;
    l.appendDrawn(out, x, graphics);
    if (graphics) out += "\x1b(B";
    w.pen = Pen{.attrs = 0xffff};  // not known: set again
  }
  w.setPen(pen_);
  w.charsets(charsets_);
  if (modes_.insert) out += "\x1b[4h";
  if (modes_.cursorKeys) out += "\x1b[?1h";
  if (modes_.keypad) out += "\x1b=";
  if (modes_.mouse != 0) out += fmt::format("\x1b[?{}h", modes_.mouse);
  if (modes_.mouseEncoding != 0) out += fmt::format("\x1b[?{}h", modes_.mouseEncoding);
  if (modes_.focus) out += "\x1b[?1004h";
  if (modes_.paste) out += "\x1b[?2004h";
  if (modes_.reverse) out += "\x1b[?5h";
  if (!modes_.autowrap) out += "\x1b[?7l";
  if (modes_.cursorStyle != 0) out += fmt::format("\x1b[{} q", modes_.cursorStyle);
  if (!title_.empty()) out += fmt::format("\x1b]2;{}\x07", title_);
  if (!icon_.empty()) out += fmt::format("\x1b]1;{}\x07", icon_);
  if (!modes_.cursorVisible) out += "\x1b[?25l";
}

}  // namespace devhost::screen
