// Shapes, checks and the matcher of the privileged command model. The walk
// over one pattern reports how far an argument list got before it departed,
// so a refusal can name the nearest pattern and the first argument that does
// not fit instead of a bare "no".
#include "rootpolicy/rootpolicy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/quote.h"
#include "base/strings.h"

namespace rootpolicy {

const base::Error ErrCommandNotAllowed = base::Error::sentinel("pluginapi: command not allowed");

std::shared_ptr<const re2::RE2> compilePattern(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    // A fixed pattern that does not compile is a defect of the build; going
    // on would leave a shape that silently matches nothing.
    std::fprintf(stderr, "pluginapi: pattern %s does not compile: %s\n", base::quote(pattern).c_str(),
                 re->error().c_str());
    std::abort();
  }
  return re;
}

ArgShape makeShape(std::string name, std::string_view pattern, ShapeCheck check) {
  return ArgShape{std::move(name), compilePattern(pattern), check};
}

bool ArgShape::Match(std::string_view arg) const {
  if (!Pattern) return false;
  // An explicit length keeps NUL bytes inside the argument, where no class
  // accepts them, instead of ending it early.
  if (!re2::RE2::FullMatch(re2::StringPiece(arg.data(), arg.size()), *Pattern)) return false;
  return Check == nullptr || Check(arg);
}

bool TokenPattern::matches(std::string_view arg) const {
  if (!Literal.empty()) return arg == Literal;
  return Shape.Match(arg);
}

std::string displayWord(std::string_view word) {
  if (word.empty()) return base::quote(word);
  for (size_t i = 0; i < word.size();) {
    size_t len;
    auto r = base::decodeRune(word, i, len);
    if (!r || *r == ' ' || *r == '"' || *r == '\\' || *r == '\'' || !base::isPrintRune(*r)) return base::quote(word);
    i += len;
  }
  return std::string(word);
}

std::string TokenPattern::describe() const {
  if (!Literal.empty()) return displayWord(Literal);
  return "<" + Shape.Name + ">";
}

std::string CommandPattern::describe() const {
  std::string out;
  auto add = [&out](std::string_view word) {
    if (!out.empty()) out += ' ';
    out += word;
  };
  for (const auto& t : Tokens) add(t.describe());
  std::string tail;
  for (const auto& s : Tail) {
    if (!tail.empty()) tail += ' ';
    tail += "<" + s.Name + ">";
  }
  if (Tail.empty()) return out;
  if (TailRepeat) tail = (Tail.size() > 1 ? "(" + tail + ")" : tail) + "...";
  add(tail);
  return out;
}

TokenPattern lit(std::string word) {
  if (word.empty()) {
    // An empty literal would read as a shaped token without a shape.
    std::fprintf(stderr, "pluginapi: empty literal token\n");
    std::abort();
  }
  return TokenPattern{std::move(word), {}};
}

TokenPattern shp(const ArgShape& shape) { return TokenPattern{{}, shape}; }

namespace {

// Decimal digits only: no sign, no blank, no empty text.
bool parseDecimal(std::string_view s, long long& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Parses an IP address; sets isV4 for IPv4 and for IPv4-mapped IPv6.
bool parseIP(std::string_view text, bool& isV4) {
  // inet_pton reads a C string: an embedded NUL would hide what follows it.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.contains('\0')) return false;
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    isV4 = true;
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  isV4 = std::memcmp(v6.s6_addr, mappedPrefix, sizeof mappedPrefix) == 0;
  return true;
}

}  // namespace

bool isIPAddress(std::string_view text) {
  bool isV4 = false;
  return parseIP(text, isV4);
}

bool checkPortList(std::string_view arg) {
  std::string_view ports = arg.substr(0, arg.find('/'));
  while (true) {
    size_t comma = ports.find(',');
    std::string_view piece = ports.substr(0, comma);
    // Application names are the pattern's business.
    if (piece.empty() || piece[0] < '0' || piece[0] > '9') return true;
    long long n = 0;
    if (!parseDecimal(piece, n) || n < 1 || n > 65535) return false;
    if (comma == std::string_view::npos) return true;
    ports.remove_prefix(comma + 1);
  }
}

bool checkUfwTarget(std::string_view arg) {
  // The words of ufw's rule syntax. Compared without regard to letter case:
  // a word ufw might read in another case must not pass as an application.
  static constexpr std::string_view keywords[] = {"from",   "to",      "any",     "in",    "out",  "on",     "port",
                                                  "proto",  "app",     "comment", "allow", "deny", "reject", "limit",
                                                  "insert", "prepend", "delete",  "route", "log",  "log-all"};
  const std::string lower = base::toLower(arg);
  for (std::string_view k : keywords)
    if (lower == k) return false;
  return checkPortList(arg);
}

bool checkNoDoubleDot(std::string_view arg) { return !arg.contains(".."); }

bool checkDigServer(std::string_view arg) {
  if (!arg.empty() && arg[0] == '@') arg.remove_prefix(1);
  if (arg.contains(':')) return true;
  if (isIPAddress(arg)) return true;
  return checkNoDoubleDot(arg);
}

bool checkAddrPrefix(std::string_view arg) {
  size_t slash = arg.find('/');
  bool isV4 = false;
  if (!parseIP(arg.substr(0, slash), isV4)) return false;
  if (slash == std::string_view::npos) return true;
  long long bits = 0;
  if (!parseDecimal(arg.substr(slash + 1), bits)) return false;
  return bits >= 0 && bits <= (isV4 ? 32 : 128);
}

bool checkNotOption(std::string_view arg) { return !arg.starts_with('-'); }

bool checkNoDotElements(std::string_view arg) {
  if (!arg.empty() && arg[0] == '/') arg.remove_prefix(1);
  while (true) {
    size_t slash = arg.find('/');
    std::string_view element = arg.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    arg.remove_prefix(slash + 1);
  }
}

namespace {

// How far an argument list got along one pattern.
struct Fit {
  enum Kind { Whole, Mismatch, Missing, Extra };
  Kind kind = Whole;
  size_t at = 0;                        // index of the first argument that departs, or the count
  const TokenPattern* token = nullptr;  // the token expected at `at` (Mismatch, Missing)
  const ArgShape* tailShape = nullptr;  // or the tail shape expected there
};

// The token or tail shape expected at argument index i; both null past the end.
void expectedAt(const CommandPattern& p, size_t i, const TokenPattern*& token, const ArgShape*& shape) {
  token = nullptr;
  shape = nullptr;
  if (i < p.Tokens.size()) {
    token = &p.Tokens[i];
    return;
  }
  size_t j = i - p.Tokens.size();
  if (p.Tail.empty()) return;
  if (j < p.Tail.size() || p.TailRepeat) shape = &p.Tail[j % p.Tail.size()];
}

// True when n arguments that all matched make a whole match.
bool completeAt(const CommandPattern& p, size_t n) {
  size_t t = p.Tokens.size(), l = p.Tail.size();
  if (l == 0) return n == t;
  if (n < t + l) return false;
  return p.TailRepeat ? (n - t) % l == 0 : n == t + l;
}

Fit fitPattern(const CommandPattern& p, std::span<const std::string> args) {
  Fit fit;
  for (size_t i = 0; i < args.size(); ++i) {
    expectedAt(p, i, fit.token, fit.tailShape);
    bool ok = fit.token ? fit.token->matches(args[i]) : fit.tailShape ? fit.tailShape->Match(args[i]) : false;
    if (!ok) {
      fit.kind = (fit.token || fit.tailShape) ? Fit::Mismatch : Fit::Extra;
      fit.at = i;
      return fit;
    }
  }
  fit.at = args.size();
  if (completeAt(p, args.size())) {
    fit.kind = Fit::Whole;
  } else {
    fit.kind = Fit::Missing;
    expectedAt(p, args.size(), fit.token, fit.tailShape);
  }
  return fit;
}

// The expected token as a message names it: a literal in quotes, so that
// "is not \"reload\"" cannot be misread.
std::string expectedText(const Fit& fit) {
  if (fit.token) return fit.token->Literal.empty() ? fit.token->describe() : base::quote(fit.token->Literal);
  if (fit.tailShape) return "<" + fit.tailShape->Name + ">";
  return "nothing";
}

std::string joinWords(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += displayWord(w);
  }
  return out;
}

// Among patterns that got equally far, the one whose departure is smallest:
// an argument of the right syntax that only a check refused, then any wrong
// or missing argument, then one argument too many.
int closeness(const Fit& f, std::span<const std::string> args) {
  if (f.kind == Fit::Extra) return 0;
  if (f.kind != Fit::Mismatch) return 1;
  const ArgShape* shape = f.token ? (f.token->Literal.empty() ? &f.token->Shape : nullptr) : f.tailShape;
  if (!shape || !shape->Pattern) return 1;
  const std::string& arg = args[f.at];
  return re2::RE2::FullMatch(re2::StringPiece(arg.data(), arg.size()), *shape->Pattern) ? 2 : 1;
}

// Why the nearest pattern (the one that got furthest, the closest miss and
// then the earliest on a tie) does not allow the statement.
std::string nearestMiss(const CommandPolicy& policy, std::span<const std::string> args) {
  const CommandPattern* best = nullptr;
  Fit bestFit;
  int bestCloseness = -1;
  for (const auto& p : policy.Patterns) {
    Fit f = fitPattern(p, args);
    int c = closeness(f, args);
    if (!best || f.at > bestFit.at || (f.at == bestFit.at && c > bestCloseness)) {
      best = &p;
      bestFit = f;
      bestCloseness = c;
    }
  }
  std::string head = fmt::format("no pattern allows [{}]", joinWords(args));
  if (!best) return head + " (the policy has no patterns)";
  std::string why;
  switch (bestFit.kind) {
    case Fit::Mismatch:
      why = fmt::format("argument {} {} {} {}", bestFit.at + 1, base::quote(args[bestFit.at]),
                        bestFit.token && !bestFit.token->Literal.empty() ? "is not" : "does not fit",
                        expectedText(bestFit));
      break;
    case Fit::Extra:
      why = fmt::format("argument {} {} is one too many", bestFit.at + 1, base::quote(args[bestFit.at]));
      break;
    case Fit::Missing: why = fmt::format("{} expected after argument {}", expectedText(bestFit), bestFit.at); break;
    case Fit::Whole: break;
  }
  return fmt::format("{}; nearest is \"{}\": {}", head, best->describe(), why);
}

const CommandPattern* firstMatch(const CommandPolicy& policy, std::span<const std::string> args) {
  for (const auto& p : policy.Patterns)
    if (fitPattern(p, args).kind == Fit::Whole) return &p;
  return nullptr;
}

// Splits every argument at spaces and tabs, dropping empty words.
std::vector<std::string> flatten(std::span<const std::string> args) {
  std::vector<std::string> words;
  for (const auto& arg : args) {
    size_t i = 0;
    while (i < arg.size()) {
      size_t end = arg.find_first_of(" \t", i);
      if (end == std::string::npos) end = arg.size();
      if (end > i) words.emplace_back(arg, i, end - i);
      i = end + 1;
    }
  }
  return words;
}

// Splits words at ";" words outside braces.
std::vector<std::vector<std::string>> splitStatements(const std::vector<std::string>& words) {
  std::vector<std::vector<std::string>> statements(1);
  long depth = 0;
  for (const auto& w : words) {
    if (w == ";" && depth == 0) {
      statements.emplace_back();
      continue;
    }
    for (char c : w) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    statements.back().push_back(w);
  }
  return statements;
}

base::Error refuse(std::string_view why) { return base::wrap(ErrCommandNotAllowed, why); }

}  // namespace

bool matchesPattern(const CommandPattern& pattern, std::span<const std::string> args) {
  return fitPattern(pattern, args).kind == Fit::Whole;
}

base::Result<PolicyMatch> checkPolicy(const CommandPolicy& policy, std::span<const std::string> args,
                                      std::string_view program) {
  const std::string named = program.empty() ? std::string() : std::string(program) + ": ";
  PolicyMatch out;
  out.Args = policy.FlattenArgs ? flatten(args) : std::vector<std::string>(args.begin(), args.end());
  if (policy.MaxStatements <= 0) {
    const CommandPattern* p = firstMatch(policy, out.Args);
    if (!p) return base::fail(refuse(named + nearestMiss(policy, out.Args)));
    out.Statements.push_back({out.Args, p});
    return out;
  }
  auto statements = splitStatements(out.Args);
  if (statements.size() > static_cast<size_t>(policy.MaxStatements))
    return base::fail(
        refuse(named + fmt::format("{} statements, at most {} allowed", statements.size(), policy.MaxStatements)));
  for (size_t i = 0; i < statements.size(); ++i) {
    auto& words = statements[i];
    std::string where = named + (statements.size() > 1 ? fmt::format("statement {}: ", i + 1) : "");
    if (words.empty()) return base::fail(refuse(where + "empty statement"));
    if (i > 0 && words[0].starts_with('-'))
      return base::fail(refuse(where + "options are allowed only before the first statement"));
    const CommandPattern* p = firstMatch(policy, words);
    if (!p) return base::fail(refuse(where + nearestMiss(policy, words)));
    out.Statements.push_back({std::move(words), p});
  }
  return out;
}

}  // namespace rootpolicy
