// The parser: one state machine over the bytes of a session's output, in
// the shape of the DEC parser diagram (ground, escape, escape intermediate,
// CSI parameter, intermediate and ignore, OSC string, and the DCS, SOS, PM
// and APC strings it passes over), with UTF-8 decoded in the ground state
// (each byte that is not part of a valid sequence becomes U+FFFD).
//
// Every buffer is bounded and none grows with the input: at most
// Params::kMaxParams fields (the rest ignored), each clamped to
// Params::kMaxValue; at most kMaxIntermediates intermediates (a sequence
// with more is ignored); an OSC payload of at most kMaxString bytes (a
// longer one is dropped whole when it ends, never cut and used). DCS, SOS,
// PM and APC payloads are not kept at all.
//
// It calls its sink, which is the terminal's state (state.h), by template
// so that the ground state's printable ASCII runs reach it in one call:
//   print(char32_t), printAscii(const unsigned char*, size_t),
//   control(unsigned char), escape(const Intermediates&, unsigned char),
//   csi(const Params&, unsigned char prefix, const Intermediates&,
//       unsigned char final), osc(std::string_view).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "devhost/screen/params.h"

namespace devhost::screen {

struct Intermediates {
  static constexpr int kMax = 2;
  char c[kMax] = {};
  int n = 0;
  bool overflow = false;
  void add(char ch) {
    if (n < kMax) c[n++] = ch;
    else overflow = true;
  }
  bool is(char a) const { return n == 1 && c[0] == a; }
};

class Parser {
 public:
  static constexpr size_t kMaxString = 4096;

  template <class Sink>
  void feed(std::string_view bytes, Sink& sink);

  // Back to the ground state, anything half-read dropped.
  void reset() { *this = Parser{}; }

 private:
  enum class State : uint8_t { kGround, kEscape, kEscInter, kCsi, kCsiInter, kCsiIgnore, kOsc, kOscEsc, kStr, kStrEsc };

  template <class Sink>
  void step(unsigned char b, Sink& sink);
  template <class Sink>
  void ground(unsigned char b, Sink& sink);
  template <class Sink>
  void escape(unsigned char b, Sink& sink);
  template <class Sink>
  void csi(unsigned char b, Sink& sink);
  template <class Sink>
  void string(unsigned char b, Sink& sink);

  void enterEscape() {
    state_ = State::kEscape;
    inter_ = Intermediates{};
  }
  void enterCsi() {
    state_ = State::kCsi;
    params_ = Params{};
    inter_ = Intermediates{};
    prefix_ = 0;
    field_ = Params::kAbsent;
    fields_ = false;
    nextSub_ = false;
  }
  void endField(bool sub) {
    if (params_.count < Params::kMaxParams) {
      params_.value[params_.count] = field_;
      params_.sub[params_.count] = nextSub_;
      params_.anySub = params_.anySub || nextSub_;
      ++params_.count;
    }
    field_ = Params::kAbsent;
    nextSub_ = sub;
  }

  State state_ = State::kGround;
  // UTF-8: the code point so far, bytes still to come, the least value
  // its length may encode.
  char32_t cp_ = 0;
  int need_ = 0;
  char32_t min_ = 0;
  Params params_;
  Intermediates inter_;
  unsigned char prefix_ = 0;  // a CSI's private marker: < = > ?
  int32_t field_ = Params::kAbsent;
  bool fields_ = false;  // a field or separator seen
  bool nextSub_ = false;
  std::string osc_;
  bool oscOverflow_ = false;
};

template <class Sink>
void Parser::feed(std::string_view bytes, Sink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (state_ == State::kGround && need_ == 0) {
      const auto* q = p;
      while (q < end && *q >= 0x20 && *q < 0x7f) ++q;
      if (q != p) {
        sink.printAscii(p, static_cast<size_t>(q - p));
        p = q;
        continue;
      }
    }
    step(*p++, sink);
  }
}

template <class Sink>
void Parser::step(unsigned char b, Sink& sink) {
  switch (state_) {
    case State::kGround: ground(b, sink); return;
    case State::kEscape:
    case State::kEscInter: escape(b, sink); return;
    case State::kCsi:
    case State::kCsiInter:
    case State::kCsiIgnore: csi(b, sink); return;
    default: string(b, sink); return;
  }
}

template <class Sink>
void Parser::ground(unsigned char b, Sink& sink) {
  if (need_ > 0) {
    if ((b & 0xc0) == 0x80) {
      cp_ = cp_ << 6 | (b & 0x3f);
      if (--need_ == 0) {
        const bool bad = cp_ < min_ || cp_ > 0x10ffff || (cp_ >= 0xd800 && cp_ < 0xe000);
        sink.print(bad ? U'\ufffd' : cp_);
      }
      return;
    }
    need_ = 0;
    sink.print(U'\ufffd');
  }
  if (b < 0x20) {
    if (b == 0x1b) enterEscape();
    else sink.control(b);
  } else if (b < 0x7f) {
    sink.print(b);
  } else if (b >= 0xc2 && b <= 0xdf) {
    cp_ = b & 0x1f, need_ = 1, min_ = 0x80;
  } else if (b >= 0xe0 && b <= 0xef) {
    cp_ = b & 0x0f, need_ = 2, min_ = 0x800;
  } else if (b >= 0xf0 && b <= 0xf4) {
    cp_ = b & 0x07, need_ = 3, min_ = 0x10000;
  } else if (b != 0x7f) {
    sink.print(U'\ufffd');
  }
}

// C0 controls inside a sequence act as they do outside it; CAN and SUB
// cancel the sequence and ESC starts another.
template <class Sink>
void Parser::escape(unsigned char b, Sink& sink) {
  if (b < 0x20) {
    if (b == 0x1b) enterEscape();
    else if (b == 0x18 || b == 0x1a) state_ = State::kGround;
    else sink.control(b);
    return;
  }
  if (b >= 0x80) {  // not part of any sequence: back to text
    state_ = State::kGround;
    ground(b, sink);
    return;
  }
  if (b < 0x30) {
    inter_.add(static_cast<char>(b));
    state_ = State::kEscInter;
    return;
  }
  if (b == 0x7f) return;
  if (state_ == State::kEscape) {
    switch (b) {
      case '[': enterCsi(); return;
      case ']':
        state_ = State::kOsc;
        osc_.clear();
        oscOverflow_ = false;
        return;
      case 'P':
      case 'X':
      case '^':
      case '_': state_ = State::kStr; return;
      default: break;
    }
  }
  state_ = State::kGround;
  if (!inter_.overflow) sink.escape(inter_, b);
}

template <class Sink>
void Parser::csi(unsigned char b, Sink& sink) {
  if (b < 0x20) {
    if (b == 0x1b) enterEscape();
    else if (b == 0x18 || b == 0x1a) state_ = State::kGround;
    else sink.control(b);
    return;
  }
  if (b >= 0x7f) return;
  if (b >= 0x40) {
    const bool ignore = state_ == State::kCsiIgnore || inter_.overflow;
    state_ = State::kGround;
    if (ignore) return;
    if (fields_) endField(false);
    sink.csi(params_, prefix_, inter_, b);
    return;
  }
  if (state_ == State::kCsiIgnore) return;
  if (b < 0x30) {
    inter_.add(static_cast<char>(b));
    state_ = State::kCsiInter;
    return;
  }
  if (state_ == State::kCsiInter) {  // a parameter after an intermediate
    state_ = State::kCsiIgnore;
    return;
  }
  if (b <= '9') {
    fields_ = true;
    field_ = field_ == Params::kAbsent ? b - '0' : std::min(field_ * 10 + (b - '0'), Params::kMaxValue);
  } else if (b == ';' || b == ':') {
    fields_ = true;
    endField(b == ':');
  } else if (!fields_ && prefix_ == 0) {
    prefix_ = b;
  } else {
    state_ = State::kCsiIgnore;
  }
}

template <class Sink>
void Parser::string(unsigned char b, Sink& sink) {
  switch (state_) {
    case State::kOsc:
      if (b == 0x07) {
        state_ = State::kGround;
        if (!oscOverflow_) sink.osc(osc_);
      } else if (b == 0x1b) {
        state_ = State::kOscEsc;
      } else if (b == 0x18 || b == 0x1a) {
        state_ = State::kGround;
      } else if (b >= 0x20) {
        if (osc_.size() < kMaxString) osc_ += static_cast<char>(b);
        else oscOverflow_ = true;
      }
      return;
    case State::kOscEsc:
      if (b == '\\') {
        state_ = State::kGround;
        if (!oscOverflow_) sink.osc(osc_);
        return;
      }
      enterEscape();
      escape(b, sink);
      return;
    case State::kStr:
      if (b == 0x1b) state_ = State::kStrEsc;
      else if (b == 0x18 || b == 0x1a) state_ = State::kGround;
      return;
    default:  // kStrEsc
      if (b == '\\') {
        state_ = State::kGround;
        return;
      }
      enterEscape();
      escape(b, sink);
      return;
  }
}

}  // namespace devhost::screen
