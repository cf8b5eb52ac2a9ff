#include "devhost/common/creator_env.h"

#include <algorithm>
#include <array>

namespace devhost {

namespace {

constexpr std::array<std::string_view, 9> kPassed = {
    "TERM",       "COLORTERM", "SSH_AUTH_SOCK", "SSH_CONNECTION", "DISPLAY", "WAYLAND_DISPLAY",
    "XAUTHORITY", "LANG",      "LANGUAGE",
};

std::string_view nameOf(std::string_view entry) {
  const size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

}  // namespace

bool passedToSessions(std::string_view name) {
  if (name.size() > 3 && name.starts_with("LC_")) return true;
  return std::find(kPassed.begin(), kPassed.end(), name) != kPassed.end();
}

std::vector<std::string> creatorEnvironment(char** environ) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (passedToSessions(nameOf(*e))) out.emplace_back(*e);
  return out;
}

std::vector<std::string> pageEnvironment(char** environ) {
  std::vector<std::string> out = creatorEnvironment(environ);
  std::erase_if(out, [](const std::string& e) { return e.starts_with("TERM=") || e.starts_with("COLORTERM="); });
  out.emplace_back("TERM=xterm-256color");
  out.emplace_back("COLORTERM=truecolor");
  return out;
}

std::vector<std::string> onlyPassed(std::vector<std::string> entries) {
  std::erase_if(entries, [](const std::string& e) { return !passedToSessions(nameOf(e)); });
  return entries;
}

}  // namespace devhost
