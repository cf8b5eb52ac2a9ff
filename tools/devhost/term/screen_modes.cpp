// The line the cursor is on is kept as the bytes written to it since the
// last line feed: written again at the start of a fresh line, they draw it
// as it was, colours and a shell's own redrawing within the line included.
// A sequence that moves the cursor to another line (or clears the screen)
// makes the line unknown until the next line feed; strings such as a window
// title, the bell and mode changes are left out, the modes being set again
// by enterSequence().
#include "devhost/term/screen_modes.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace devhost {

namespace {

constexpr char kEsc = '\x1b';
// A longer line is not drawn again: it is no prompt, and a progress bar
// that rewrites one line for long would grow without end.
constexpr size_t kMaxLineBytes = 4096;
// Longer parameters are no sequence a program sends on purpose.
constexpr size_t kMaxSequenceBytes = 64;

bool isDecimalList(std::string_view s) { return s.find_first_not_of("0123456789;") == std::string_view::npos; }

}  // namespace

void ScreenModes::feed(std::string_view bytes) {
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    // CAN and SUB cancel a sequence, ESC begins another one at any point.
    if (scan_ != Scan::Text && (u == 0x18 || u == 0x1a)) {
      scan_ = Scan::Text;
      continue;
    }
    switch (scan_) {
      case Scan::Text:
        if (c == kEsc) {
          scan_ = Scan::Escape;
          seq_.clear();
          seqTooLong_ = false;
        } else {
          text(c);
        }
        break;
      case Scan::Escape:
        if (c == kEsc) {
          seq_.clear();
        } else if (u < 0x20) {
          text(c);  // controls act in the middle of a sequence too
        } else if (u <= 0x2f) {
          seq_ += c;  // intermediate bytes, as in ESC ( B
        } else if (seq_.empty() && c == '[') {
          scan_ = Scan::Csi;
        } else if (seq_.empty() && (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_')) {
          scan_ = Scan::String;
        } else {
          escapeFinal(c);
          scan_ = Scan::Text;
        }
        break;
      case Scan::Csi:
        if (c == kEsc) {
          scan_ = Scan::Escape;
          seq_.clear();
          seqTooLong_ = false;
        } else if (u < 0x20) {
          text(c);
        } else if (u <= 0x3f) {
          if (seq_.size() < kMaxSequenceBytes) {
            seq_ += c;
          } else {
            seqTooLong_ = true;
          }
        } else if (u <= 0x7e) {
          csiFinal(c);
          scan_ = Scan::Text;
        } else if (u != 0x7f) {
          scan_ = Scan::Text;  // not a sequence after all
          text(c);
        }
        break;
      case Scan::String:
        if (c == '\x07') {
          scan_ = Scan::Text;
        } else if (c == kEsc) {
          scan_ = Scan::StringEscape;
        }
        break;
      case Scan::StringEscape:
        // ESC \ ends the string; ESC and anything else ends it and begins
        // a sequence.
        scan_ = Scan::Text;
        if (c != '\\') {
          scan_ = Scan::Escape;
          seq_.clear();
          seqTooLong_ = false;
          feed(std::string_view(&c, 1));
        }
        break;
    }
  }
}

void ScreenModes::text(char c) {
  if (alternate_ != 0) return;
  switch (c) {
    case '\n':
      line_.clear();
      lineKnown_ = true;
      return;
    case '\x0b':  // vertical tab and form feed move down, not to the start
    case '\x0c': lineUnknown(); return;
    case '\x07':  // the bell does not ring again
      return;
    default: appendToLine(std::string_view(&c, 1));
  }
}

void ScreenModes::escapeFinal(char c) {
  if (!seq_.empty()) {
    if (seq_ == "#") {
      lineUnknown();  // ESC # 8 fills the screen
    } else {
      appendToLine(std::string(1, kEsc) + seq_ + c);  // character sets
    }
    return;
  }
  switch (c) {
    case '=': keypad_ = true; return;
    case '>': keypad_ = false; return;
    case 'c':  // full reset: modes as at start, screen cleared, cursor home
      resetModes();
      alternate_ = 0;
      line_.clear();
      lineKnown_ = true;
      return;
    case 'E':  // next line
      text('\n');
      return;
    case '8':  // restore cursor, index, reverse index
    case 'D':
    case 'M': lineUnknown(); return;
    default: return;
  }
}

void ScreenModes::csiFinal(char c) {
  if (seqTooLong_) {
    lineUnknown();
    return;
  }
  const char lead = seq_.empty() ? '\0' : seq_.front();
  if (lead == '?') {
    if (c == 'h' || c == 'l') privateModes(c == 'h');
    return;
  }
  // Other private forms ask or tell the terminal things (device attributes,
  // key modifier modes) and draw nothing.
  if (lead == '>' || lead == '<' || lead == '=') return;
  if (c == 'r' && isDecimalList(seq_)) {
    region_ = seq_;
    lineUnknown();  // setting the region homes the cursor
    return;
  }
  if (c == 'p' && seq_ == "!") {  // soft reset
    setFlag(1, false);
    setFlag(25, true);
    keypad_ = false;
    region_.clear();
    return;
  }
  switch (c) {
    case 'A':
    case 'B':
    case 'E':
    case 'F':
    case 'H':
    case 'f':
    case 'd':
    case 'e':
    case 'L':
    case 'M':
    case 'S':
    case 'T':
    case 'u':
      lineUnknown();  // to another line, or lines inserted, deleted, scrolled
      return;
    case 'J':  // erasing below the cursor keeps the line; the rest does not
      if (!seq_.empty() && seq_ != "0") {
        lineUnknown();
        return;
      }
      break;
    default: break;
  }
  appendToLine(fmt::format("{}[{}{}", kEsc, seq_, c));
}

void ScreenModes::privateModes(bool on) {
  std::string_view list = std::string_view(seq_).substr(1);
  while (!list.empty()) {
    const size_t semi = list.find(';');
    const std::string_view item = list.substr(0, semi);
    list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
    if (item.empty() || item.size() > 5 || item.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (auto n = base::parseInt64(item)) privateMode(static_cast<int>(*n), on);
  }
}

void ScreenModes::privateMode(int mode, bool on) {
  switch (mode) {
    case 47:
    case 1047:
    case 1049:
      if (on) {
        if (alternate_ == 0) alternate_ = mode;
      } else {
        // Only 1049 puts the cursor back where it was on the main screen.
        const bool cursorBack = mode == 1049 && alternate_ == 1049;
        alternate_ = 0;
        if (!cursorBack) lineUnknown();
      }
      return;
    case 9:
    case 1000:
    case 1001:
    case 1002:
    case 1003:
      // One tracking mode at a time; switching any of them off ends it.
      mouse_ = on ? mode : 0;
      return;
    case 6:     // origin mode homes the cursor
    case 1048:  // saves or restores the cursor
      if (mode == 6 || !on) lineUnknown();
      return;
    default: setFlag(mode, on);
  }
}

void ScreenModes::setFlag(int mode, bool on) {
  for (size_t i = 0; i < kFlags.size(); ++i)
    if (kFlags[i].mode == mode) flags_[i] = on;
}

void ScreenModes::appendToLine(std::string_view bytes) {
  if (alternate_ != 0 || !lineKnown_) return;
  line_.append(bytes);
  if (line_.size() > kMaxLineBytes) lineUnknown();
}

void ScreenModes::lineUnknown() {
  if (alternate_ != 0) return;
  line_.clear();
  lineKnown_ = false;
}

void ScreenModes::resetModes() {
  for (size_t i = 0; i < kFlags.size(); ++i) flags_[i] = kFlags[i].onAtStart;
  mouse_ = 0;
  keypad_ = false;
  region_.clear();
}

void ScreenModes::forgetLine() {
  line_.clear();
  lineKnown_ = false;
}

std::string ScreenModes::enterSequence() const {
  std::string out;
  if (alternate_ != 0) out += fmt::format("{}[?{}h", kEsc, alternate_);
  if (!region_.empty()) out += fmt::format("{}[{}r", kEsc, region_);
  if (mouse_ != 0) out += fmt::format("{}[?{}h", kEsc, mouse_);
  for (size_t i = 0; i < kFlags.size(); ++i)
    if (flags_[i] != kFlags[i].onAtStart) out += fmt::format("{}[?{}{}", kEsc, kFlags[i].mode, flags_[i] ? 'h' : 'l');
  if (keypad_) out += fmt::format("{}=", kEsc);
  return out;
}

const std::string& ScreenModes::currentLine() const {
  static const std::string none;
  return alternate_ == 0 && lineKnown_ ? line_ : none;
}

bool ScreenModes::lineOpen() const {
  // Leaving the alternate screen of 47 or 1047 leaves the cursor where the
  // program had it.
  if (alternate_ == 47 || alternate_ == 1047) return true;
  return !lineKnown_ || !line_.empty();
}

}  // namespace devhost
