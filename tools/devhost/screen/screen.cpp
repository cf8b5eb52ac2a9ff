// Drawing: a row is its cells from the left, each with the SGR of its
// attributes when they differ from the cell before, then, when the row
// ends before the last column, an erase to its end in plain colours (a
// full row stops at its last cell: an erase there would take that cell
// too). The screen is drawn row after row from the line the terminal's
// cursor is on, so the scrollback before it scrolls into the terminal's
// own, and the cursor and the modes come last.
#include "devhost/screen/screen.h"

#include <vterm.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace devhost {

namespace {

// What libvterm puts in the cell that the right half of a wide character
// covers.
constexpr uint32_t kWideCharRest = UINT32_MAX;

constexpr char kEsc = '\x1b';

// Nothing for a value beyond Unicode, which no terminal would read.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x110000) base::appendRune(out, cp);
}

void appendColour(std::string& out, const VTermColor& c, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    const int i = c.indexed.idx;
    if (i < 8) out += fmt::format(";{}", (fg ? 30 : 40) + i);
    else if (i < 16) out += fmt::format(";{}", (fg ? 90 : 100) + i - 8);
    else out += fmt::format(";{};5;{}", fg ? 38 : 48, i);
  } else {
    out += fmt::format(";{};2;{};{};{}", fg ? 38 : 48, c.rgb.red, c.rgb.green, c.rgb.blue);
  }
}

// The SGR that sets a cell's attributes from plain ones.
std::string sgr(const VTermScreenCell& c) {
  std::string out = fmt::format("{}[0", kEsc);
  if (c.attrs.bold) out += ";1";
  if (c.attrs.italic) out += ";3";
  if (c.attrs.underline == VTERM_UNDERLINE_SINGLE) out += ";4";
  else if (c.attrs.underline == VTERM_UNDERLINE_DOUBLE) out += ";21";
  else if (c.attrs.underline == VTERM_UNDERLINE_CURLY) out += ";4:3";
  if (c.attrs.blink) out += ";5";
  if (c.attrs.reverse) out += ";7";
  if (c.attrs.strike) out += ";9";
  appendColour(out, c.fg, true);
  appendColour(out, c.bg, false);
  out += 'm';
  return out;
}

bool sameLook(const VTermScreenCell& a, const VTermScreenCell& b) {
  return a.attrs.bold == b.attrs.bold && a.attrs.italic == b.attrs.italic && a.attrs.underline == b.attrs.underline &&
         a.attrs.blink == b.attrs.blink && a.attrs.reverse == b.attrs.reverse && a.attrs.strike == b.attrs.strike &&
         vterm_color_is_equal(&a.fg, &b.fg) && vterm_color_is_equal(&a.bg, &b.bg) &&
         VTERM_COLOR_IS_DEFAULT_FG(&a.fg) == VTERM_COLOR_IS_DEFAULT_FG(&b.fg) &&
         VTERM_COLOR_IS_DEFAULT_BG(&a.bg) == VTERM_COLOR_IS_DEFAULT_BG(&b.bg);
}

bool plainLook(const VTermScreenCell& c) {
  return !c.attrs.bold && !c.attrs.italic && !c.attrs.underline && !c.attrs.blink && !c.attrs.reverse &&
         !c.attrs.strike && VTERM_COLOR_IS_DEFAULT_FG(&c.fg) && VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
}

bool blank(const VTermScreenCell& c) {
  return (c.chars[0] == 0 || c.chars[0] == ' ') && VTERM_COLOR_IS_DEFAULT_BG(&c.bg) && !c.attrs.reverse &&
         !c.attrs.underline && !c.attrs.strike;
}

// Draws `cols` cells that `at(col)` gives.
template <class At>
std::string drawCells(int cols, At&& at) {
  int end = cols;
  while (end > 0 && blank(at(end - 1))) --end;
  std::string out;
  bool plain = true;  // the terminal's attributes are the plain ones
  VTermScreenCell last{};
  for (int col = 0; col < end;) {
    const VTermScreenCell& c = at(col);
    if (plain ? !plainLook(c) : !sameLook(c, last)) {
      out += sgr(c);
      plain = plainLook(c);
      last = c;
    }
    if (c.chars[0] == 0 || c.chars[0] == kWideCharRest) {
      out += ' ';
    } else {
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k] != 0; ++k)
        appendUtf8(out, WideChars::original(c.chars[k]));
    }
    col += c.width > 1 ? c.width : 1;
  }
  if (!plain) out += fmt::format("{}[0m", kEsc);
  if (end < cols) out += fmt::format("{}[K", kEsc);
  return out;
}

// The cursor's DECSCUSR number: blinking or steady block, underline, bar.
int cursorStyle(int shape, bool blink) {
  const int base = shape == VTERM_PROP_CURSORSHAPE_UNDERLINE ? 3 : shape == VTERM_PROP_CURSORSHAPE_BAR_LEFT ? 5 : 1;
  return blink ? base : base + 1;
}

std::string cursorTo(int row, int col) { return fmt::format("{}[{};{}H", kEsc, row + 1, col + 1); }

// The pen the output goes on with.
VTermScreenCell penCell(const VTermState* state) {
  VTermScreenCell c{};
  VTermValue v;
  const auto num = [&](VTermAttr a) {
    vterm_state_get_penattr(state, a, &v);
    return v.number;
  };
  const auto flag = [&](VTermAttr a) {
    vterm_state_get_penattr(state, a, &v);
    return v.boolean != 0;
  };
  c.attrs.bold = flag(VTERM_ATTR_BOLD);
  c.attrs.underline = num(VTERM_ATTR_UNDERLINE) & 3;
  c.attrs.italic = flag(VTERM_ATTR_ITALIC);
  c.attrs.blink = flag(VTERM_ATTR_BLINK);
  c.attrs.reverse = flag(VTERM_ATTR_REVERSE);
  c.attrs.strike = flag(VTERM_ATTR_STRIKE);
  vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &v);
  c.fg = v.color;
  vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &v);
  c.bg = v.color;
  return c;
}

// A title as it may go into an OSC: without control characters.
std::string printable(std::string_view s) {
  std::string out;
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  return out;
}

void discardOutput(const char*, size_t, void*) {}

}  // namespace

struct Screen::Snapshot {
  int cols = 0, rows = 0;
  std::vector<VTermScreenCell> cells;
  VTermPos cursor{};
  VTermScreenCell pen{};
};

// The library's calls into the model.
struct ScreenCallbacks {
  static int pushLine(int cols, const VTermScreenCell* cells, void* user) {
    auto* s = static_cast<Screen*>(user);
    if (s->maxScrollback_ == 0) return 1;
    s->scrollback_.push_back(drawCells(cols, [&](int col) -> const VTermScreenCell& { return cells[col]; }));
    while (s->scrollback_.size() > s->maxScrollback_) s->scrollback_.pop_front();
    return 1;
  }
  static int setProp(VTermProp prop, VTermValue* val, void* user) {
    auto* s = static_cast<Screen*>(user);
    switch (prop) {
      case VTERM_PROP_TITLE: s->title_ = val->string ? val->string : ""; break;
      case VTERM_PROP_CURSORVISIBLE: s->cursorVisible_ = val->boolean != 0; break;
      case VTERM_PROP_CURSORBLINK: s->cursorBlink_ = val->boolean != 0; break;
      case VTERM_PROP_CURSORSHAPE: s->cursorShape_ = val->number; break;
      default: break;
    }
    return 1;
  }
};

Screen::Screen(int cols, int rows, int scrollbackLines)
    : cols_(cols), rows_(rows), maxScrollback_(static_cast<size_t>(std::max(0, scrollbackLines))) {
  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  // Answers to queries go nowhere.
  vterm_output_set_callback(vt_, discardOutput, nullptr);
  screen_ = vterm_obtain_screen(vt_);
  state_ = vterm_obtain_state(vt_);
  vterm_screen_enable_altscreen(screen_, 1);
  static const VTermScreenCallbacks callbacks = {
      .damage = nullptr,
      .moverect = nullptr,
      .movecursor = nullptr,
      .settermprop = ScreenCallbacks::setProp,
      .bell = nullptr,
      .resize = nullptr,
      .sb_pushline = ScreenCallbacks::pushLine,
      .sb_popline = nullptr,
  };
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  vterm_screen_reset(screen_, 1);
  // The library starts with a blinking cursor; terminals start with theirs.
  cursorBlink_ = true;
}

Screen::~Screen() { vterm_free(vt_); }

void Screen::feed(std::string_view bytes) {
  bytes = wide_.translate(bytes);
  size_t from = 0;
  modes_.feed(bytes, [&](size_t at) {
    write(bytes.substr(from, at - from));
    from = at;
    takeSnapshot();
  });
  write(bytes.substr(from));
  if (!modes_.alternate()) main_.reset();
}

void Screen::write(std::string_view bytes) {
  if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
}

void Screen::resize(int cols, int rows) {
  if (cols == cols_ && rows == rows_) return;
  cols_ = cols;
  rows_ = rows;
  vterm_set_size(vt_, rows, cols);
  modes_.resized();
}

// The main screen as it is just before the alternate one is entered.
void Screen::takeSnapshot() {
  auto snap = std::make_unique<Snapshot>();
  snap->cols = cols_;
  snap->rows = rows_;
  snap->cells.resize(static_cast<size_t>(cols_) * rows_);
  for (int r = 0; r < rows_; ++r)
    for (int c = 0; c < cols_; ++c) vterm_screen_get_cell(screen_, {r, c}, &snap->cells[r * cols_ + c]);
  vterm_state_get_cursorpos(state_, &snap->cursor);
  snap->pen = penCell(state_);
  main_ = std::move(snap);
}

std::string Screen::drawRow(int row) const {
  VTermScreenCell cell;
  return drawCells(cols_, [&](int col) -> const VTermScreenCell& {
    vterm_screen_get_cell(screen_, {row, col}, &cell);
    return cell;
  });
}

std::string Screen::redraw(int rows) const {
  const int lines = std::max(rows, rows_);
  std::string out = fmt::format("{}[0m\r", kEsc);
  for (const auto& line : scrollback_) out += line + "\r\n";
  // The main screen, under the alternate one when a program shows that.
  for (int r = 0; r < lines; ++r) {
    if (r >= rows_) {
      out += fmt::format("{}[K", kEsc);
    } else if (main_) {
      static const VTermScreenCell none{};
      const Snapshot& m = *main_;
      out += drawCells(cols_, [&](int col) -> const VTermScreenCell& {
        return r < m.rows && col < m.cols ? m.cells[r * m.cols + col] : none;
      });
    } else {
      out += drawRow(r);
    }
    if (r + 1 < lines) out += "\r\n";
  }
  if (main_) {
    // Entered as 1049 does, so that leaving it puts the cursor back.
    out += cursorTo(std::min(main_->cursor.row, rows_ - 1), std::min(main_->cursor.col, cols_ - 1));
    out += sgr(main_->pen) + fmt::format("{}[?1049h{}[0m", kEsc, kEsc);
    for (int r = 0; r < rows_; ++r) out += cursorTo(r, 0) + drawRow(r);
  }
  return out + stateSequence();
}

// The region, the cursor, the modes, the title and the pen.
std::string Screen::stateSequence() const {
  std::string out;
  int top = 0, bottom = 0;
  const bool region = modes_.region(top, bottom);
  if (region) out += fmt::format("{}[{};{}r", kEsc, top, bottom == 0 ? rows_ : bottom);
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  if (region && modes_.originMode()) {
    out += fmt::format("{}[?6h", kEsc);
    out += cursorTo(pos.row - (top - 1), pos.col);
  } else {
    out += cursorTo(pos.row, pos.col);
    if (modes_.originMode()) out += fmt::format("{}[?6h", kEsc);
  }
  out += modes_.modesSequence();
  if (cursorShape_ != VTERM_PROP_CURSORSHAPE_BLOCK || !cursorBlink_)
    out += fmt::format("{}[{} q", kEsc, cursorStyle(cursorShape_, cursorBlink_));
  if (!title_.empty()) out += fmt::format("{}]2;{}\x07", kEsc, printable(title_));
  out += sgr(penCell(state_));
  if (!cursorVisible_) out += fmt::format("{}[?25l", kEsc);
  return out;
}

std::pair<int, int> Screen::cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  return {pos.row, pos.col};
}

std::string Screen::text() const {
  std::string out;
  for (int r = 0; r < rows_; ++r) {
    std::string line;
    VTermScreenCell c;
    for (int col = 0; col < cols_;) {
      vterm_screen_get_cell(screen_, {r, col}, &c);
      if (c.chars[0] == 0 || c.chars[0] == kWideCharRest) line += ' ';
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k] != 0 && c.chars[0] != kWideCharRest; ++k)
        appendUtf8(line, WideChars::original(c.chars[k]));
      col += c.width > 1 ? c.width : 1;
    }
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    if (r + 1 < rows_) out += '\n';
  }
  return out;
}

}  // namespace devhost
