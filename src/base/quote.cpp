#include "base/quote.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace base {
namespace {

void appendEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

// Appends s with every unprintable character and invalid byte escaped; with
// `quoting`, `"` and `\` are escaped as well.
void appendVisible(std::string& out, std::string_view s, bool quoting) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    auto r = decodeRune(s, i, len);
    if (!r) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (quoting && (*r == '"' || *r == '\\')) {
      out += '\\';
      out += static_cast<char>(*r);
    } else if (isPrintRune(*r)) {
      out.append(s.substr(i, len));
    } else {
      appendEscape(out, *r);
    }
    i += len;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendVisible(out, s, true);
  out += '"';
  return out;
}

std::string escapeUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendVisible(out, s, false);
  return out;
}

}  // namespace base
