#include "base/quote.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace base {

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    auto r = decodeRune(s, i, len);
    if (!r) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += len;
    switch (*r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintRune(*r)) {
      appendRune(out, *r);
    } else if (*r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(*r));
    } else if (*r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(*r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(*r));
    }
  }
  out += '"';
  return out;
}

}  // namespace base
