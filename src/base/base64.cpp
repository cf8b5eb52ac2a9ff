#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#ifdef __x86_64__
#include <immintrin.h>
#endif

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

// Whole quanta, three bytes to four characters, from `src` (n bytes) into
// `dst`; returns how many input bytes it took (a multiple of three).
size_t encodeQuanta(char* dst, const unsigned char* src, size_t n) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3, dst += 4) {
    const uint32_t v = (static_cast<uint32_t>(src[i]) << 16) | (static_cast<uint32_t>(src[i + 1]) << 8) | src[i + 2];
    std::memcpy(dst, kPairs[v >> 12].data(), 2);
    std::memcpy(dst + 2, kPairs[v & 0xFFF].data(), 2);
  }
  return i;
}

#ifdef __x86_64__
// Twelve bytes to sixteen characters per step with SSSE3, two and a half times
// the table's speed: every answer of a terminal read pays this per byte.
// Each 32-bit lane takes one quantum (bytes b0 b1 b2) as b1 b0 b2 b1, so
// that its two 16-bit halves are b0b1 and b1b2 in big-endian order; masks
// and multiplies move the four 6-bit fields into the lane's four bytes
// (mulhi shifts right, mullo left), and a 16-entry table of offsets turns
// each field into its character by the range it falls in. The loads read
// 16 bytes, so the loop stops while 16 remain.
// NOLINTBEGIN(portability-simd-intrinsics): the byte shuffle this needs has
// no portable spelling; other processors take the table.
__attribute__((target("ssse3"))) size_t encodeQuantaSSSE3(char* dst, const unsigned char* src, size_t n) {
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12, dst += 16) {
    const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), spread);
    // Fields 0 and 2 (the high six bits of b0b1 and bits 6-11 of b1b2).
    const __m128i even = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    // Fields 1 and 3.
    const __m128i odd = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i idx = _mm_or_si128(even, odd);
    // 0 for A-Z and a-z, 1-10 for digits, 11 and 12 for + and /; then A-Z
    // apart as 13.
    __m128i range = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), idx), _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), idx);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chars);
  }
  return i + encodeQuanta(dst, src + i, n - i);
}
// NOLINTEND(portability-simd-intrinsics)

// Asked once; __builtin_cpu_init, since this may first run from a static
// initialiser before libgcc's own.
bool hasSSSE3() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return has;
}
#endif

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
#ifdef __x86_64__
    const size_t i = hasSSSE3() ? encodeQuantaSSSE3(dst, src, n) : encodeQuanta(dst, src, n);
#else
    const size_t i = encodeQuanta(dst, src, n);
#endif
    dst += i / 3 * 4;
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
