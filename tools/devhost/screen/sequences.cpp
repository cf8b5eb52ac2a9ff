// The escape sequences, control sequences and OSC strings a session's
// output holds, dispatched by their final byte, and the modes they set.
// What is not here is read and dropped: queries among it, since the model
// answers nothing.
#include "devhost/screen/state.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace devhost::screen {

void State::escape(const Intermediates& inter, unsigned char final) {
  last_ = 0;
  if (inter.n == 0) {
    switch (final) {
      case '7': saveCursor(); return;
      case '8': restoreCursor(); return;
      case 'D': linefeed(); return;
      case 'E':
        linefeed();
        cursor_.x = 0;
        cursor_.pending = false;
        return;
      case 'H': tabs_[cursor_.x] = true; return;
      case 'M': reverseIndex(); return;
      case 'c': fullReset(); return;
      case '=': modes_.keypad = true; return;
      case '>': modes_.keypad = false; return;
      default: return;
    }
  }
  if (inter.is('(')) charsets_.g0Graphics = final == '0';
  else if (inter.is(')')) charsets_.g1Graphics = final == '0';
  else if (inter.is('#') && final == '8') alignmentTest();
}

void State::csi(const Params& p, unsigned char prefix, const Intermediates& inter, unsigned char final) {
  const char32_t last = std::exchange(last_, 0);
  if (p.anySub && final != 'm') return;  // sub-parameters belong to SGR alone
  if (prefix == '?' && inter.n == 0) {
    switch (final) {
      case 'h':
      case 'l':
        for (int i = 0; i < p.count; ++i) setPrivateMode(p.get(i, 0), final == 'h');
        return;
      case 'J': eraseInDisplay(p.get(0, 0)); return;
      case 'K': eraseInLine(p.get(0, 0)); return;
      default: return;
    }
  }
  if (prefix != 0) return;
  if (inter.n == 1) {
    if (inter.c[0] == ' ' && final == 'q') {
      if (const int style = p.get(0, 0); style <= 6) modes_.cursorStyle = style;
    } else if (inter.c[0] == '!' && final == 'p') {
      softReset();
    }
    return;
  }
  if (inter.n != 0) return;
  const int n = p.count1(0);
  switch (final) {
    case '@': insertChars(n); return;
    case 'A': up(n); return;
    case 'B': down(n); return;
    case 'C': moveTo(cursor_.x + n, cursor_.y); return;
    case 'D': moveTo((cursor_.pending ? cols_ : cursor_.x) - n, cursor_.y); return;
    case 'E':
      down(n);
      cursor_.x = 0;
      return;
    case 'F':
      up(n);
      cursor_.x = 0;
      return;
    case 'G':
    case '`': moveTo(n - 1, cursor_.y); return;
    case 'H':
    case 'f': moveToRelative(p.count1(1) - 1, n - 1); return;
    case 'I': tab(n); return;
    case 'J': eraseInDisplay(p.get(0, 0)); return;
    case 'K': eraseInLine(p.get(0, 0)); return;
    case 'L': insertLines(n); return;
    case 'M': deleteLines(n); return;
    case 'P': deleteChars(n); return;
    case 'S': grid().scrollUp(top_, bottom_, n, pen_.erased(), true); return;
    case 'T': grid().scrollDown(top_, bottom_, n, pen_.erased()); return;
    case 'X':
      if (!cursor_.pending) eraseCells(cursor_.x, cursor_.x + n);
      return;
    case 'Z': backTab(n); return;
    case 'b':
      repeat(last, n);
      last_ = 0;
      return;
    case 'd': {  // a pending wrap stays pending, as in tmux
      const bool pending = cursor_.pending;
      moveToRelative(cursor_.x, n - 1);
      cursor_.pending = pending;
      return;
    }
    case 'g':
      if (p.get(0, 0) == 0) tabs_[cursor_.x] = false;
      else if (p.get(0, 0) == 3) std::fill(tabs_.begin(), tabs_.end(), false);
      return;
    case 'h':
    case 'l':
      for (int i = 0; i < p.count; ++i)
        if (p.get(i, 0) == 4) modes_.insert = final == 'h';
      return;
    case 'm': applySgr(pen_, p); return;
    case 'r': setRegion(p); return;
    case 's': saveCursor(); return;
    case 'u': restoreCursor(); return;
    default: return;
  }
}

void State::setPrivateMode(int mode, bool on) {
  switch (mode) {
    case 1: modes_.cursorKeys = on; return;
    case 5: modes_.reverse = on; return;
    case 6:
      modes_.origin = on;
      moveToRelative(0, 0);
      return;
    case 7: modes_.autowrap = on; return;
    case 25: modes_.cursorVisible = on; return;
    case 66: modes_.keypad = on; return;
    case 9:
    case 1000:
    case 1002:
    case 1003: modes_.mouse = on ? mode : 0; return;
    case 1005:
    case 1006:
    case 1015:
      if (on) modes_.mouseEncoding = mode;
      else if (modes_.mouseEncoding == mode) modes_.mouseEncoding = 0;
      return;
    case 1004: modes_.focus = on; return;
    case 2004: modes_.paste = on; return;
    case 47:
    case 1047:
      if (on) {
        enterAlternate();
      } else {
        leaveAlternate();
        cursor_.pending = false;
      }
      return;
    case 1049:
      if (on) {
        if (!alternate_) altSaved_ = AltSaved{true, cursor_.x, cursor_.y, pen_};
        enterAlternate();
      } else {
        leaveAlternate();
        cursor_.pending = false;
        if (altSaved_.set) {  // not below the region under origin mode
          moveTo(altSaved_.x, modes_.origin ? std::min(altSaved_.y, bottom_) : altSaved_.y);
          pen_ = altSaved_.pen;
        }
      }
      return;
    default: return;
  }
}

// An invalid region (top not above bottom) is ignored; a bottom past the
// screen is the screen's. The cursor goes to the top left of the screen,
// under origin mode too, as in tmux.
void State::setRegion(const Params& p) {
  const int top = p.count1(0);
  const int bottom = std::min(p.get(1, 0) == 0 ? rows_ : p.get(1, 0), rows_);
  if (top >= bottom) return;
  top_ = top - 1;
  bottom_ = bottom - 1;
  moveTo(0, 0);
}

// The pending wrap is not kept: the cursor comes back to the last column.
void State::saveCursor() {
  saved_ = Saved{cursor_, pen_, modes_.origin, charsets_};
  saved_.cursor.pending = false;
}

void State::restoreCursor() {
  const Saved s = saved_;
  pen_ = s.pen;
  charsets_ = s.charsets;
  modes_.origin = s.origin;
  cursor_ = s.cursor;
  cursor_.x = std::clamp(cursor_.x, 0, cols_ - 1);
  cursor_.y = std::clamp(cursor_.y, s.origin ? top_ : 0, s.origin ? bottom_ : rows_ - 1);
}

// The alternate screen is blank whenever it is entered: it is cleared
// when left (and entering it again changes nothing, as in tmux).
void State::enterAlternate() { alternate_ = true; }

void State::leaveAlternate() {
  if (!alternate_) return;
  alternate_ = false;
  alt_ = Grid(cols_, rows_, 0);
}

void State::softReset() {
  modes_.insert = modes_.origin = modes_.cursorKeys = modes_.keypad = false;
  modes_.cursorVisible = modes_.autowrap = true;
  top_ = 0;
  bottom_ = rows_ - 1;
  charsets_ = Charsets{};
  pen_ = Pen{};
  saved_ = Saved{};
}

// RIS: as on ED 2, what the main screen showed goes to its scrollback, as
// tmux keeps it.
void State::fullReset() {
  leaveAlternate();
  pen_ = Pen{};
  clearScreen();
  cursor_ = Cursor{};
  charsets_ = Charsets{};
  saved_ = Saved{};
  altSaved_ = AltSaved{};
  modes_ = Modes{};
  top_ = 0;
  bottom_ = rows_ - 1;
  defaultTabs(0);
  last_ = 0;
}

// OSC 0 (title and icon name), 1 (icon name) and 2 (title). As tmux does,
// C0 controls are left out of the text, and a text that holds DEL, a C1
// control or bytes that are not UTF-8 is dropped whole (the old one stays).
void State::osc(std::string_view payload) {
  last_ = 0;
  if (payload.size() < 2 || payload[1] != ';') return;
  const char which = payload[0];
  if (which != '0' && which != '1' && which != '2') return;
  std::string text;
  const std::string_view in = payload.substr(2);
  for (size_t i = 0; i < in.size();) {
    size_t len = 1;
    const auto r = base::decodeRune(in, i, len);
    if (!r || (*r >= 0x7f && *r < 0xa0)) return;
    i += len;
    if (*r >= 0x20) base::appendRune(text, *r);
  }
  if (which != '1') title_ = text;
  if (which != '2') icon_ = std::move(text);
}

}  // namespace devhost::screen
