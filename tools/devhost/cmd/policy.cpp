// The verdict is printed in the words the matcher used, so an nft command
// given as one quoted argument shows the statements it was split into.
#include "devhost/cmd/policy.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "rootpolicy/rootaction.h"

namespace {

std::string joinDisplay(std::string_view program, std::span<const std::string> words) {
  std::string out = rootpolicy::displayWord(program);
  for (const auto& w : words) {
    out += ' ';
    out += rootpolicy::displayWord(w);
  }
  return out;
}

void printStatement(const rootpolicy::StatementMatch& s, std::string_view indent) {
  fmt::print("{}pattern: {}\n", indent, s.Pattern->describe());
  fmt::print("{}note: {}\n", indent, s.Pattern->Note.empty() ? "(none)" : s.Pattern->Note);
}

}  // namespace

int runPolicyCommand(const std::vector<std::string>& words) {
  if (words.empty()) return 2;  // the command line refuses this already
  const std::string& program = words.front();
  std::span<const std::string> rest(words.data() + 1, words.size() - 1);
  auto verdict = rootpolicy::checkCommand(program, rest);
  if (!verdict) {
    fmt::print("not allowed: {}\n", verdict.error().text());
    return 1;
  }
  const auto& match = verdict->Match;
  fmt::print("allowed: {}\n", joinDisplay(verdict->Program, match.Args));
  if (match.Statements.size() == 1) {
    printStatement(match.Statements.front(), "");
    return 0;
  }
  for (size_t i = 0; i < match.Statements.size(); ++i) {
    const auto& s = match.Statements[i];
    fmt::print("statement {}: {}\n", i + 1, joinDisplay(verdict->Program, s.Args));
    printStatement(s, "  ");
  }
  return 0;
}
