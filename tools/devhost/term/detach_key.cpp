#include "devhost/term/detach_key.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"

namespace devhost {

base::Result<std::optional<char>> parseEscapeKey(std::string_view text) {
  if (text == "none") return std::optional<char>();
  std::optional<char> key;
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x20) {
    key = text[0];
  } else if (text.size() == 2 && text[0] == '^') {
    const char c = text[1];
    if ((c >= '@' && c <= '_') || (c >= 'a' && c <= 'z')) key = static_cast<char>(c & 0x1f);
  }
  // Keys a terminal sends as they are typed: as the escape key, each would
  // be held back until the next key came.
  static constexpr std::pair<char, std::string_view> kTaken[] = {
      {'\x1b', "^[ is Escape, with which every arrow and function key begins"}, {'\r', "^M is Enter"},
      {'\n', "^J is the line feed, which Enter sends in some terminals"},       {'\t', "^I is Tab"},
      {'\0', "^@ is Ctrl-Space (and Ctrl-2), which editors use to set a mark"},
  };
  for (const auto& [taken, why] : kTaken)
    if (key && *key == taken) return base::fail(base::Error::make(fmt::format("{}; choose another", why)));
  if (!key)
    return base::fail(
        base::Error::make(fmt::format("want a control key as ^] or ^a, or none; not {}", base::quote(text))));
  return key;
}

std::string escapeKeyName(char key) {
  if (key >= 0x01 && key <= 0x1a) return fmt::format("Ctrl-{}", static_cast<char>('a' + key - 1));
  return fmt::format("Ctrl-{}", static_cast<char>(key | 0x40));
}

DetachKeyScanner::Keys DetachKeyScanner::feed(std::string_view typed) {
  Keys k;
  if (!escape_) {
    k.send = typed;
    return k;
  }
  const char escape = *escape_;
  for (char c : typed) {
    if (escaped_) {
      escaped_ = false;
      if (c == kDetachKey || c == kMenuKey) {
        (c == kDetachKey ? k.detach : k.menu) = true;
        return k;
      }
      k.send += escape;
      if (c != escape) k.send += c;
      continue;
    }
    if (c == escape) {
      escaped_ = true;
      continue;
    }
    k.send += c;
  }
  return k;
}

}  // namespace devhost
