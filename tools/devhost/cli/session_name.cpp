#include "devhost/cli/session_name.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"

namespace devhost {

namespace {

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }

bool looksLikeID(std::string_view name) {
  return name.size() == 18 && name.starts_with("t-") && std::all_of(name.begin() + 2, name.end(), hexDigit);
}

}  // namespace

base::Status checkSessionName(std::string_view name) {
  const auto bad = [&](std::string_view why) {
    return base::fail(base::Error::make(fmt::format("bad session name {}: {}", base::quote(name), why)));
  };
  if (name.empty()) return bad("it is empty");
  if (name.size() > kMaxSessionName) return bad(fmt::format("longer than {} characters", kMaxSessionName));
  if (!letter(name.front())) return bad("a name begins with a letter");
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return letter(c) || digit(c) || c == '-' || c == '_' || c == '.'; }))
    return bad("a name holds only letters, digits, '-', '_' and '.'");
  if (looksLikeID(name)) return bad("it has the shape of a session id");
  return {};
}

}  // namespace devhost
