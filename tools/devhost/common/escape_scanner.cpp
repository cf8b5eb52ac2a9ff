#include "devhost/common/escape_scanner.h"

namespace devhost {

namespace {

constexpr char kEsc = '\x1b';
// Longer parameters or intermediates are no sequence a program sends on
// purpose, and output that holds one does not make the scanner grow.
constexpr size_t kMaxSequenceBytes = 64;

}  // namespace

void EscapeScanner::begin(State next) {
  state_ = next;
  seq_.clear();
  tooLong_ = false;
}

void EscapeScanner::add(char c) {
  if (seq_.size() < kMaxSequenceBytes) seq_ += c;
  else tooLong_ = true;
}

EscapeScanner::Byte EscapeScanner::step(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (state_ == State::Text) {
    if (c != kEsc) return Byte::Text;
    begin(State::Escape);
    return Byte::Sequence;
  }
  if (u == 0x18 || u == 0x1a) {
    state_ = State::Text;
    return Byte::Sequence;
  }
  if (state_ == State::Escape || state_ == State::Csi) {
    if (c == kEsc) {
      begin(State::Escape);
      return Byte::Sequence;
    }
    if (u < 0x20) return Byte::Text;
  }
  switch (state_) {
    case State::Text: break;
    case State::Escape:
      if (u <= 0x2f) {
        add(c);  // intermediate bytes, as in ESC ( B
      } else if (seq_.empty() && c == '[') {
        begin(State::Csi);
      } else if (seq_.empty() && (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_')) {
        state_ = State::String;
      } else {
        state_ = State::Text;
        return Byte::EscapeFinal;
      }
      return Byte::Sequence;
    case State::Csi:
      if (u <= 0x3f) {
        add(c);
      } else if (u <= 0x7e) {
        state_ = State::Text;
        return Byte::CsiFinal;
      } else if (u != 0x7f) {
        state_ = State::Text;  // not a sequence after all
        return Byte::Text;
      }
      return Byte::Sequence;
    case State::String:
      if (c == '\x07') state_ = State::Text;
      else if (c == kEsc) state_ = State::StringEscape;
      return Byte::Sequence;
    case State::StringEscape:
      // ESC \ ends the string; ESC and anything else ends it and begins a
      // sequence.
      if (c == '\\') {
        state_ = State::Text;
        return Byte::Sequence;
      }
      begin(State::Escape);
      return step(c);
  }
  return Byte::Sequence;
}

}  // namespace devhost
