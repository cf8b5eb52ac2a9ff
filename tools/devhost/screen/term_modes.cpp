#include "devhost/screen/term_modes.h"

#include <fmt/format.h>

namespace devhost {

namespace {

constexpr char kEsc = '\x1b';

}  // namespace

void TermModes::feed(std::string_view bytes, const std::function<void(size_t)>& enteringAlternate) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    switch (scanner_.step(bytes[i])) {
      case EscapeScanner::Byte::EscapeFinal: escapeFinal(bytes[i]); break;
      case EscapeScanner::Byte::CsiFinal:
        if (!scanner_.tooLong()) csiFinal(bytes[i], i, enteringAlternate);
        break;
      default: break;
    }
  }
}

void TermModes::escapeFinal(char c) {
  if (!scanner_.sequence().empty()) return;
  switch (c) {
    case '=': keypad_ = true; return;
    case '>': keypad_ = false; return;
    case 'c': reset(true); return;
    default: return;
  }
}

void TermModes::csiFinal(char c, size_t at, const std::function<void(size_t)>& enteringAlternate) {
  const std::string_view seq = scanner_.sequence();
  const char lead = seq.empty() ? '\0' : seq.front();
  if (lead == '?') {
    if (c != 'h' && c != 'l') return;
    eachParameter(seq.substr(1), [&](int mode) { privateMode(mode, c == 'h', at, enteringAlternate); });
    return;
  }
  if (lead == '>' || lead == '<' || lead == '=') return;
  if (c == 'p' && seq == "!") return reset(false);
  if ((c == 'h' || c == 'l') && lead != '!') {
    eachParameter(seq, [&](int mode) {
      if (mode == 4) insert_ = c == 'h';
    });
    return;
  }
  if (c == 'r' && (seq.empty() || (lead >= '0' && lead <= '9') || lead == ';')) {
    int n[2] = {-1, -1};
    int k = 0;
    eachParameter(seq, [&](int v) {
      if (k < 2) n[k++] = v;
    });
    top_ = n[0] > 1 ? n[0] : 0;
    bottom_ = n[1] > 0 ? n[1] : 0;
    if (top_ == 0 && bottom_ == 0) top_ = bottom_ = 0;
    else if (top_ == 0) top_ = 1;
  }
}

void TermModes::privateMode(int mode, bool on, size_t at, const std::function<void(size_t)>& enteringAlternate) {
  switch (mode) {
    case 1: cursorKeys_ = on; return;
    case 6: origin_ = on; return;
    case 7: autowrap_ = on; return;
    case 47:
    case 1047:
    case 1049:
      if (on && !alternate_) enteringAlternate(at);
      alternate_ = on;
      return;
    case 9:
    case 1000:
    case 1001:
    case 1002:
    case 1003: mouse_ = on ? mode : 0; return;
    case 1005:
    case 1006:
    case 1015:
      if (on) encoding_ = mode;
      else if (encoding_ == mode) encoding_ = 0;
      return;
    case 1004: focus_ = on; return;
    case 2004: paste_ = on; return;
    default: return;
  }
}

// A soft reset leaves the screen, the mouse and the alternate screen alone.
void TermModes::reset(bool full) {
  cursorKeys_ = keypad_ = origin_ = insert_ = false;
  autowrap_ = true;
  top_ = bottom_ = 0;
  if (!full) return;
  alternate_ = focus_ = paste_ = false;
  mouse_ = encoding_ = 0;
}

bool TermModes::region(int& top, int& bottom) const {
  if (top_ == 0 && bottom_ == 0) return false;
  top = top_;
  bottom = bottom_;
  return true;
}

std::string TermModes::modesSequence() const {
  std::string out;
  const auto set = [&](int mode) { out += fmt::format("{}[?{}h", kEsc, mode); };
  if (cursorKeys_) set(1);
  if (keypad_) out += fmt::format("{}=", kEsc);
  if (!autowrap_) out += fmt::format("{}[?7l", kEsc);
  if (insert_) out += fmt::format("{}[4h", kEsc);
  if (mouse_ != 0) set(mouse_);
  if (encoding_ != 0) set(encoding_);
  if (focus_) set(1004);
  if (paste_) set(2004);
  return out;
}

}  // namespace devhost
