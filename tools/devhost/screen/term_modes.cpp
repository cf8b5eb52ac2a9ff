#include "devhost/screen/term_modes.h"

#include <fmt/format.h>

namespace devhost {

namespace {

constexpr char kEsc = '\x1b';
// Longer parameters are no sequence a program sends on purpose.
constexpr size_t kMaxSequenceBytes = 64;

// The decimal parameters of a CSI, missing ones as -1.
template <class F>
void eachParameter(std::string_view list, F&& f) {
  while (true) {
    const size_t semi = list.find(';');
    const std::string_view item = list.substr(0, semi);
    int n = item.empty() ? -1 : 0;
    for (const char c : item) {
      if (c < '0' || c > '9' || n > 100000) {
        n = -2;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (n != -2) f(n);
    if (semi == std::string_view::npos) return;
    list.remove_prefix(semi + 1);
  }
}

}  // namespace

void TermModes::beginSequence(Scan next) {
  scan_ = next;
  seq_.clear();
  seqTooLong_ = false;
}

void TermModes::feed(std::string_view bytes, const std::function<void(size_t)>& enteringAlternate) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    const auto u = static_cast<unsigned char>(c);
    if (scan_ == Scan::Text) {
      if (c == kEsc) beginSequence(Scan::Escape);
      continue;
    }
    // CAN and SUB cancel a sequence.
    if (u == 0x18 || u == 0x1a) {
      scan_ = Scan::Text;
      continue;
    }
    switch (scan_) {
      case Scan::Text: break;
      case Scan::Escape:
        if (c == kEsc) {
          beginSequence(Scan::Escape);
        } else if (u < 0x20) {
          // controls act in the middle of a sequence
        } else if (u <= 0x2f) {
          seq_ += c;
        } else if (seq_.empty() && c == '[') {
          beginSequence(Scan::Csi);
        } else if (seq_.empty() && (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_')) {
          scan_ = Scan::String;
        } else {
          escapeFinal(c);
          scan_ = Scan::Text;
        }
        break;
      case Scan::Csi:
        if (c == kEsc) {
          beginSequence(Scan::Escape);
        } else if (u < 0x20) {
        } else if (u <= 0x3f) {
          if (seq_.size() < kMaxSequenceBytes) seq_ += c;
          else seqTooLong_ = true;
        } else if (u <= 0x7e) {
          if (!seqTooLong_) csiFinal(c, i, enteringAlternate);
          scan_ = Scan::Text;
        } else {
          scan_ = Scan::Text;
        }
        break;
      case Scan::String:
        if (c == '\x07') scan_ = Scan::Text;
        else if (c == kEsc) scan_ = Scan::StringEscape;
        break;
      case Scan::StringEscape:
        // ESC \ ends the string; ESC and anything else ends it and begins
        // a sequence.
        if (c == '\\') {
          scan_ = Scan::Text;
        } else {
          beginSequence(Scan::Escape);
          --i;
        }
        break;
    }
  }
}

void TermModes::escapeFinal(char c) {
  if (!seq_.empty()) return;
  switch (c) {
    case '=': keypad_ = true; return;
    case '>': keypad_ = false; return;
    case 'c': reset(true); return;
    default: return;
  }
}

void TermModes::csiFinal(char c, size_t at, const std::function<void(size_t)>& enteringAlternate) {
  const char lead = seq_.empty() ? '\0' : seq_.front();
  if (lead == '?') {
    if (c != 'h' && c != 'l') return;
    eachParameter(std::string_view(seq_).substr(1),
                  [&](int mode) { privateMode(mode, c == 'h', at, enteringAlternate); });
    return;
  }
  if (lead == '>' || lead == '<' || lead == '=') return;
  if (c == 'p' && seq_ == "!") return reset(false);
  if ((c == 'h' || c == 'l') && lead != '!') {
    eachParameter(seq_, [&](int mode) {
      if (mode == 4) insert_ = c == 'h';
    });
    return;
  }
  if (c == 'r' && (seq_.empty() || (lead >= '0' && lead <= '9') || lead == ';')) {
    int n[2] = {-1, -1};
    int k = 0;
    eachParameter(seq_, [&](int v) {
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
