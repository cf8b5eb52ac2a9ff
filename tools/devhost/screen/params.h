// A control sequence's parameters as the parser collects them: at most
// kMaxParams values, each clamped to kMaxValue, each either absent (an empty
// field) or a number, and each marked when a colon rather than a semicolon
// came before it, so that the sub-parameters of SGR 4:x and 38:2::r:g:b
// stay together. Fields past the last are dropped, never written.
#pragma once

#include <array>
#include <cstdint>

namespace devhost::screen {

struct Params {
  static constexpr int kMaxParams = 32;
  static constexpr int kMaxValue = 65535;
  static constexpr int kAbsent = -1;

  std::array<int32_t, kMaxParams> value{};
  std::array<bool, kMaxParams> sub{};  // a colon came before this field
  int count = 0;
  bool anySub = false;

  // Field i, or `fallback` when it is absent, missing or 0 where 0 means
  // the default (as for counts and positions).
  int get(int i, int fallback) const {
    if (i >= count || value[i] == kAbsent) return fallback;
    return value[i];
  }
  int count1(int i) const {
    const int v = get(i, 1);
    return v == 0 ? 1 : v;
  }
};

}  // namespace devhost::screen
