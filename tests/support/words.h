// Splitting a command line written in a test into its blank-separated words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

inline std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

}  // namespace testsupport
