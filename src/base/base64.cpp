#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = makeDecodeTable();

// The two characters of every 12-bit group: the encoder looks up half a
// quantum at a time, two loads per three bytes instead of four.
constexpr std::array<std::array<char, 2>, 4096> makePairTable() {
  std::array<std::array<char, 2>, 4096> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}
constexpr auto kPairs = makePairTable();

Error corrupt(size_t offset) { return Error::make(fmt::format("illegal base64 data at input byte {}", offset)); }

}  // namespace

void base64EncodeTo(std::string& out, std::string_view data) {
  const size_t start = out.size();
  const size_t n = data.size();
  const size_t size = start + base64Len(n);
  // Every byte of the new room is written below, so it is not zeroed first.
  // The size is returned from here, not taken from the second argument:
  // g++ 12's libstdc++ passes the grown capacity there.
  out.resize_and_overwrite(size, [&](char* buf, size_t) {
    char* dst = buf + start;
    const auto* src = reinterpret_cast<const unsigned char*>(data.data());
    size_t i = 0;
    for (; i + 3 <= n; i += 3, dst += 4) {
      const uint32_t v = (static_cast<uint32_t>(src[i]) << 16) | (static_cast<uint32_t>(src[i + 1]) << 8) | src[i + 2];
      std::memcpy(dst, kPairs[v >> 12].data(), 2);
      std::memcpy(dst + 2, kPairs[v & 0xFFF].data(), 2);
    }
    if (n - i == 1) {
      const uint32_t v = static_cast<uint32_t>(src[i]) << 16;
      dst[0] = kAlphabet[v >> 18];
      dst[1] = kAlphabet[(v >> 12) & 63];
      dst[2] = dst[3] = '=';
    } else if (n - i == 2) {
      const uint32_t v = (static_cast<uint32_t>(src[i]) << 16) | (static_cast<uint32_t>(src[i + 1]) << 8);
      dst[0] = kAlphabet[v >> 18];
      dst[1] = kAlphabet[(v >> 12) & 63];
      dst[2] = kAlphabet[(v >> 6) & 63];
      dst[3] = '=';
    }
    return size;
  });
}

std::string base64Encode(std::string_view data) {
  std::string out;
  base64EncodeTo(out, data);
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.resize(text.size() / 4 * 3 + 3);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  size_t w = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Fast path: whole quanta of alphabet characters.
  while (i + 4 <= n) {
    const uint32_t a = kDecode[s[i]], b = kDecode[s[i + 1]], c = kDecode[s[i + 2]], d = kDecode[s[i + 3]];
    if ((a | b | c | d) & 0x80) break;
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    dst[w] = static_cast<unsigned char>(v >> 16);
    dst[w + 1] = static_cast<unsigned char>(v >> 8);
    dst[w + 2] = static_cast<unsigned char>(v);
    w += 3;
    i += 4;
  }
  // Slow path: line breaks, padding and faults.
  while (i < n) {
    uint32_t quad[4];
    size_t got = 0, pads = 0, lastPos = i;
    while (got < 4) {
      while (i < n && (s[i] == '\r' || s[i] == '\n')) ++i;
      if (i == n) break;
      lastPos = i;
      const uint8_t c = s[i];
      if (c == '=') {
        // Padding may only fill the third and fourth places.
        if (got < 2) return fail(corrupt(i));
        ++i;
        pads = 1;
        if (got == 2) {
          while (i < n && (s[i] == '\r' || s[i] == '\n')) ++i;
          if (i == n) return fail(corrupt(n));
          if (s[i] != '=') return fail(corrupt(i));
          ++i;
          pads = 2;
        }
        while (i < n && (s[i] == '\r' || s[i] == '\n')) ++i;
        if (i < n) return fail(corrupt(i));
        break;
      }
      if (kDecode[c] == 0xFF) return fail(corrupt(i));
      quad[got++] = kDecode[c];
      ++i;
    }
    if (got == 0 && pads == 0) break;
    if (pads == 0 && got < 4) return fail(corrupt(got == 1 ? lastPos : n));
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = (v << 6) | (k < got ? quad[k] : 0);
    const size_t bytes = got - 1;
    for (size_t k = 0; k < bytes; ++k) dst[w + k] = static_cast<unsigned char>(v >> (16 - 8 * k));
    w += bytes;
    if (pads) {
      while (i < n && (s[i] == '\r' || s[i] == '\n')) ++i;
      if (i < n) return fail(corrupt(i));
      break;
    }
  }
  out.resize(w);
  return out;
}

}  // namespace base
