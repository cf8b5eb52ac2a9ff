#include "devhost/screen/widths.h"

#include <locale.h>
#include <wchar.h>

#include <memory>

namespace devhost::screen {

namespace {

constexpr char32_t kLimit = 0x110000;

// Two bits a code point: the width plus one (0 for a control).
struct Table {
  std::unique_ptr<uint8_t[]> bits = std::make_unique<uint8_t[]>(kLimit / 4);

  Table() {
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    const locale_t before = utf8 != nullptr ? ::uselocale(utf8) : nullptr;
    for (char32_t cp = 0; cp < kLimit; ++cp) set(cp, measure(cp, utf8 != nullptr));
    if (utf8 != nullptr) {
      ::uselocale(before);
      ::freelocale(utf8);
    }
  }

  static int measure(char32_t cp, bool haveLocale) {
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return -1;
    if (cp < 0x7f) return 1;
    if (cp >= 0xd800 && cp < 0xe000) return 1;  // never decoded; drawn as one cell if it ever is
    const int w = haveLocale ? ::wcwidth(static_cast<wchar_t>(cp)) : 1;
    return w < 0 ? 1 : w > 2 ? 2 : w;
  }

  void set(char32_t cp, int width) {
    const int shift = static_cast<int>(cp % 4) * 2;
    bits[cp / 4] = static_cast<uint8_t>((bits[cp / 4] & ~(3 << shift)) | ((width + 1) << shift));
  }

  int get(char32_t cp) const { return ((bits[cp / 4] >> ((cp % 4) * 2)) & 3) - 1; }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

int charWidth(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7f) return 1;
  if (cp >= kLimit) return 1;
  return table().get(cp);
}

}  // namespace devhost::screen
