// The table of disagreements is built once, from glibc (in a UTF-8 locale
// of this thread's own, so the process's locale stays as it is) and from
// the library itself, by measuring each character of the plane on a
// scratch terminal.
#include "devhost/screen/wide_chars.h"

#include <locale.h>
#include <vterm.h>
#include <wchar.h>

#include <array>
#include <cstring>

namespace devhost {

namespace {

constexpr uint32_t kPlane = 0x10000;
constexpr uint32_t kWideStandIns = 0x30000;    // third plane
constexpr uint32_t kNarrowStandIns = 0xF0000;  // private use plane

enum Fix : uint8_t { kAsIs, kWide, kNarrow };

std::string utf8(uint32_t cp) {
  char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
               static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
  return std::string(b, 4);
}

std::array<Fix, kPlane> buildFixes() {
  std::array<Fix, kPlane> fixes{};
  locale_t utf8Locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8Locale == nullptr) return fixes;
  const locale_t before = ::uselocale(utf8Locale);
  VTerm* vt = vterm_new(2, 8);
  vterm_set_utf8(vt, 1);
  VTermState* state = vterm_obtain_state(vt);
  vterm_state_reset(state, 1);
  for (uint32_t i = 0; i < kPlane; ++i) {
    const uint32_t cp = kPlane + i;
    const int shell = ::wcwidth(static_cast<wchar_t>(cp));
    if (shell != 1 && shell != 2) continue;
    const std::string probe = "\x1b[H" + utf8(cp);
    vterm_input_write(vt, probe.data(), probe.size());
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    if (pos.col == shell || pos.col == 0) continue;
    fixes[i] = shell == 2 ? kWide : kNarrow;
  }
  vterm_free(vt);
  ::uselocale(before);
  ::freelocale(utf8Locale);
  return fixes;
}

const std::array<Fix, kPlane>& fixes() {
  static const std::array<Fix, kPlane> table = buildFixes();
  return table;
}

}  // namespace

std::string_view WideChars::translate(std::string_view bytes) {
  const auto& table = fixes();
  // Nothing to look at: the common case, passed through as it is.
  if (partial_.empty() && std::memchr(bytes.data(), 0xF0, bytes.size()) == nullptr) return bytes;
  out_.clear();
  out_.reserve(partial_.size() + bytes.size());
  std::string_view in = bytes;
  std::string joined;
  if (!partial_.empty()) {
    joined = partial_ + std::string(bytes);
    partial_.clear();
    in = joined;
  }
  size_t i = 0;
  while (i < in.size()) {
    const size_t lead = in.find('\xF0', i);
    if (lead == std::string_view::npos) {
      out_.append(in.substr(i));
      break;
    }
    out_.append(in.substr(i, lead - i));
    if (in.size() - lead < 4) {
      // Kept until the next chunk says whether it is one of ours.
      bool continuing = true;
      for (size_t k = lead + 1; k < in.size(); ++k) continuing = continuing && (in[k] & 0xC0) == 0x80;
      if (continuing) partial_ = std::string(in.substr(lead));
      else out_.append(in.substr(lead));
      break;
    }
    const auto b = [&](size_t k) { return static_cast<unsigned char>(in[lead + k]); };
    // F0 90..9F: the supplementary plane.
    if (b(1) >= 0x90 && b(1) <= 0x9F && (b(2) & 0xC0) == 0x80 && (b(3) & 0xC0) == 0x80) {
      const uint32_t cp = ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
      const Fix f = table[cp - kPlane];
      if (f != kAsIs) {
        out_ += utf8((f == kWide ? kWideStandIns : kNarrowStandIns) + (cp - kPlane));
        i = lead + 4;
        continue;
      }
    }
    out_ += in[lead];
    i = lead + 1;
  }
  return out_;
}

uint32_t WideChars::original(uint32_t cp) {
  if (cp < kWideStandIns) return cp;
  const auto& table = fixes();
  if (cp >= kWideStandIns && cp < kWideStandIns + kPlane && table[cp - kWideStandIns] == kWide)
    return cp - kWideStandIns + kPlane;
  if (cp >= kNarrowStandIns && cp < kNarrowStandIns + kPlane && table[cp - kNarrowStandIns] == kNarrow)
    return cp - kNarrowStandIns + kPlane;
  return cp;
}

}  // namespace devhost
