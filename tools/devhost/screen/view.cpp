#include "devhost/screen/view.h"

#include <algorithm>

#include <fmt/format.h>

#include "devhost/screen/line.h"
#include "devhost/screen/pen.h"

namespace devhost {

namespace {

// Row `l` cut at `cols`: a wide character that would straddle the edge
// is a blank there. Erased to its end when it ends before the edge (an
// erase at the last column would take that column's character).
std::string drawRow(const screen::Line& l, int cols) {
  std::string out;
  screen::Pen pen{};
  const int end = std::min(cols, l.used());
  for (int x = 0; x < end; ++x) {
    if (l.tail(x)) continue;
    if (l.pen(x) != pen) {
      pen = l.pen(x);
      screen::appendSgr(out, pen);
    }
    if (l.head(x) && x + 1 >= cols) out += ' ';
    else l.appendUtf8(out, x);
  }
  if (!pen.plain()) out += "\x1b[0m";
  if (end < cols) out += "\x1b[K";
  return out;
}

void setMode(std::string& out, int mode, bool on) { out += fmt::format("\x1b[?{}{}", mode, on ? 'h' : 'l'); }

// The modes that decide what keys and the mouse send, where they differ
// from `was` (all of them when `whole`).
void drawModes(std::string& out, const screen::Modes& now, const screen::Modes& was, bool whole) {
  if (whole || now.cursorKeys != was.cursorKeys) setMode(out, 1, now.cursorKeys);
  if (whole || now.keypad != was.keypad) out += now.keypad ? "\x1b=" : "\x1b>";
  if (whole || now.mouse != was.mouse) {
    if (was.mouse != 0 && !whole) setMode(out, was.mouse, false);
    if (now.mouse != 0) setMode(out, now.mouse, true);
  }
  if (whole || now.mouseEncoding != was.mouseEncoding) {
    if (was.mouseEncoding != 0 && !whole) setMode(out, was.mouseEncoding, false);
    if (now.mouseEncoding != 0) setMode(out, now.mouseEncoding, true);
  }
  if (whole || now.paste != was.paste) setMode(out, 2004, now.paste);
  if (whole || now.focus != was.focus) setMode(out, 1004, now.focus);
}

}  // namespace

std::string ScreenView::update(const Screen& s, int cols, int rows) {
  const screen::State& st = s.state();
  std::string out;
  if (whole_) {
    out += "\x1b[0m\x1b[H\x1b[2J";
    rows_.assign(static_cast<size_t>(std::max(rows, 0)), std::string());
  }
  rows_.resize(static_cast<size_t>(std::max(rows, 0)));
  for (int r = 0; r < rows; ++r) {
    std::string row = r < st.rows() ? drawRow(st.grid().row(r), cols) : "\x1b[K";
    std::string& had = rows_[static_cast<size_t>(r)];
    if (!whole_ && row == had) continue;
    out += fmt::format("\x1b[{};1H", r + 1);
    out += row;
    had = std::move(row);
  }
  drawModes(out, st.modes(), modes_, whole_);
  modes_ = st.modes();
  if (whole_ ? !st.title().empty() : st.title() != title_) {
    out += fmt::format("\x1b]2;{}\x07", st.title());
    title_ = st.title();
  }
  const auto [y, x] = s.cursor();
  if (y < rows && x < cols && st.modes().cursorVisible) out += fmt::format("\x1b[{};{}H\x1b[?25h", y + 1, x + 1);
  else out += "\x1b[?25l";
  whole_ = false;
  return out;
}

}  // namespace devhost
