#include "base/json.h"

#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"

namespace json {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t hasLess(uint64_t x, uint8_t n) { return (x - kOnes * n) & ~x & kHighs; }
inline uint64_t hasByte(uint64_t x, uint8_t b) {
  const uint64_t y = x ^ (kOnes * b);
  return (y - kOnes) & ~y & kHighs;
}
// Bytes that end the plain run of a string being skipped.
inline bool plainSkip8(uint64_t x) { return !(hasLess(x, 0x20) | hasByte(x, '"') | hasByte(x, '\\')); }
// Bytes that end the plain run of a string being decoded (non-ASCII too).
inline bool plainDecode8(uint64_t x) { return plainSkip8(x) && !(x & kHighs); }
// Bytes that the writer must look at.
inline bool plainWrite8(uint64_t x) {
  return !(hasLess(x, 0x20) | hasByte(x, '"') | hasByte(x, '\\') | hasByte(x, '<') | hasByte(x, '>') | hasByte(x, '&') |
           (x & kHighs));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

bool foldEquals(std::string_view key, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    size_t len;
    auto r = base::decodeRune(key, i, len);
    if (!r) return false;
    char32_t k = *r;
    if (k >= 'A' && k <= 'Z') k = k - 'A' + 'a';
    else if (k == 0x212A) k = 'k';  // KELVIN SIGN
    else if (k == 0x017F) k = 's';  // LATIN SMALL LETTER LONG S
    char n = name[j];
    if (n >= 'A' && n <= 'Z') n = static_cast<char>(n - 'A' + 'a');
    if (k != static_cast<unsigned char>(n)) return false;
    i += len;
    ++j;
  }
  return i == key.size() && j == name.size();
}

// ---------------------------------------------------------------- scanning

// Blanks are rare in compact text: one test inline, a loop when there are some.
[[gnu::always_inline]] inline void Scanner::skipSpace() {
  if (pos_ < s_.size() && isSpace(s_[pos_])) [[unlikely]]
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
}

Error Scanner::endError() { return Error::make("unexpected end of JSON input"); }

// At the end of the text every fault is the end's.
Error Scanner::syntaxError(std::string_view what) const {
  if (pos_ >= s_.size()) return endError();
  const unsigned char c = static_cast<unsigned char>(s_[pos_]);
  const std::string shown = c >= 0x20 && c < 0x7F ? fmt::format("'{}'", static_cast<char>(c))
                                                  : fmt::format("0x{:02x}", c);
  return Error::make(fmt::format("invalid character {} {} (offset {})", shown, what, pos_));
}

inline base::Result<Token> Scanner::key() {
  if (peek() != '"') return base::fail(syntaxError("looking for beginning of object key string"));
  start_ = pos_;
  stringPending_ = true;
  expect_ = Expect::Colon;
  return Token::Key;
}

inline base::Result<Token> Scanner::close(Token t) {
  start_ = pos_++;
  open_.pop_back();
  valueDone();
  return t;
}

// A literal is reported at its first byte, however far it matched.
inline base::Result<Token> Scanner::literal(std::string_view word, Token t, std::string_view what) {
  if (s_.size() - pos_ < word.size() || std::memcmp(s_.data() + pos_, word.data(), word.size()) != 0)
    return base::fail(syntaxError(what));
  pos_ += word.size();
  valueDone();
  return t;
}

base::Result<Token> Scanner::next() {
  if (stringPending_)
    if (auto s = skipString(); !s) return base::fail(s.error());
  skipSpace();
  // Each state returns its token, or breaks out where a value must start.
  switch (expect_) {
    case Expect::Value: break;
    case Expect::FirstValue:
      if (peek() == ']') return close(Token::ArrayEnd);
      break;
    case Expect::FirstKey:
      if (peek() == '}') return close(Token::ObjectEnd);
      return key();
    case Expect::Key: return key();
    case Expect::Colon:
      if (peek() != ':') return base::fail(syntaxError("looking for ':'"));
      ++pos_;
      skipSpace();
      break;
    case Expect::CommaOrEnd: {
      if (atEnd()) return base::fail(endError());
      const bool object = open_.back() == '{';
      if (s_[pos_] == ',') {
        ++pos_;
        skipSpace();
        if (object) return key();
        break;
      }
      if (s_[pos_] == (object ? '}' : ']')) return close(object ? Token::ObjectEnd : Token::ArrayEnd);
      return base::fail(syntaxError(object ? "after object key:value pair" : "after array element"));
    }
    case Expect::Done:
      if (!atEnd()) return base::fail(syntaxError("after top-level value"));
      start_ = pos_;
      return Token::End;
  }
  if (atEnd()) return base::fail(endError());
  start_ = pos_;
  switch (s_[pos_]) {
    case '{':
    case '[': {
      if (open_.size() >= static_cast<size_t>(kMaxDepth))
        return base::fail(Error::make(fmt::format("exceeded max depth of {} (offset {})", kMaxDepth, pos_)));
      const bool object = s_[pos_] == '{';
      open_.push_back(s_[pos_++]);
      expect_ = object ? Expect::FirstKey : Expect::FirstValue;
      return object ? Token::ObjectBegin : Token::ArrayBegin;
    }
    case '"':
      stringPending_ = true;
      valueDone();
      return Token::String;
    case 't': return literal("true", Token::True, "in literal");
    case 'f': return literal("false", Token::False, "in literal");
    case 'n': return literal("null", Token::Null, "in literal null");
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return numberToken();
    default: return base::fail(syntaxError("looking for beginning of value"));
  }
}

base::Result<Token> Scanner::numberToken() {
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (peek() == '-') ++pos_;
  if (!digit()) return base::fail(syntaxError("in numeric literal"));
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (peek() == '.') {
    ++pos_;
    if (!digit()) return base::fail(syntaxError("after decimal point in numeric literal"));
    while (digit()) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!digit()) return base::fail(syntaxError("in exponent of numeric literal"));
    while (digit()) ++pos_;
  }
  valueDone();
  return Token::Number;
}

Status Scanner::skip(Token first) {
  if (first == Token::String || first == Token::Key) {
    if (!stringPending_) return {};
    return skipString();
  }
  if (first != Token::ObjectBegin && first != Token::ArrayBegin) return {};
  const size_t depth = open_.size();
  while (open_.size() >= depth) {
    auto t = next();
    if (!t) return base::fail(t.error());
  }
  return {};
}

// Validates a string without decoding it: a run of plain bytes at a time,
// with a local index that stays in a register.
Status Scanner::skipString() {
  stringPending_ = false;
  const char* p = s_.data();
  const size_t n = s_.size();
  size_t i = pos_ + 1;  // past the opening quote
  for (;;) {
    while (i + 8 <= n && plainSkip8(load8(p + i))) i += 8;
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      pos_ = i + 1;
      return {};
    }
    if (c == '\\') {
      pos_ = i + 1;
      const char e = peek();
      if (e == 'u') {
        ++pos_;
        for (size_t k = 0; k < 4; ++k, ++pos_)
          if (atEnd() || hexValue(s_[pos_]) < 0) return base::fail(syntaxError("in \\u hexadecimal character escape"));
      } else if (!atEnd() && std::string_view("\"\\/bfnrt").contains(e)) {
        ++pos_;
      } else {
        return base::fail(syntaxError("in string escape code"));
      }
      i = pos_;
      continue;
    }
    if (c < 0x20) {
      pos_ = i;
      return base::fail(syntaxError("in string literal"));
    }
    ++i;
  }
  pos_ = n;
  return base::fail(endError());
}

Status Scanner::string(std::string& out) {
  stringPending_ = false;
  const size_t start = ++pos_;  // past the opening quote
  const char* base = s_.data();
  size_t i = start;
  const size_t n = s_.size();
  while (i + 8 <= n && plainDecode8(load8(base + i))) i += 8;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(base[i]);
    if (c == '"') {
      out.assign(base + start, i - start);
      pos_ = i + 1;
      return {};
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  out.assign(base + start, i - start);
  pos_ = i;
  return decodeEscapes(out);
}

// The rest of a string that holds escapes, control bytes or non-ASCII text,
// appended to `out` with the repairs: a lone surrogate escape and each
// invalid UTF-8 byte become U+FFFD.
Status Scanner::decodeEscapes(std::string& out) {
  const size_t n = s_.size();
  while (pos_ < n) {
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return base::fail(syntaxError("in string literal"));
    if (c == '\\') {
      if (pos_ + 1 >= n) {
        pos_ = n;
        return base::fail(endError());
      }
      const char e = s_[pos_ + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hex4 = [&](size_t at, char32_t& v) {
            if (at + 4 > n) return false;
            v = 0;
            for (size_t k = 0; k < 4; ++k) {
              const int h = hexValue(s_[at + k]);
              if (h < 0) return false;
              v = (v << 4) | static_cast<char32_t>(h);
            }
            return true;
          };
          char32_t r;
          if (!hex4(pos_ + 2, r)) {
            pos_ += 2;
            while (pos_ < n && hexValue(s_[pos_]) >= 0) ++pos_;
            return base::fail(syntaxError("in \\u hexadecimal character escape"));
          }
          pos_ += 6;
          if (r >= 0xD800 && r < 0xDC00) {
            char32_t lo;
            if (pos_ + 1 < n && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && hex4(pos_ + 2, lo) && lo >= 0xDC00 &&
                lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              pos_ += 6;
            } else {
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          base::appendRune(out, r);
          continue;
        }
        default: ++pos_; return base::fail(syntaxError("in string escape code"));
      }
      pos_ += 2;
      continue;
    }
    if (c >= 0x80) {
      size_t len;
      auto r = base::decodeRune(s_, pos_, len);
      if (r) out.append(s_.data() + pos_, len);
      else out.append("\xEF\xBF\xBD");
      pos_ += len;
      continue;
    }
    // A plain run up to the next byte of interest.
    size_t j = pos_ + 1;
    while (j < n) {
      const unsigned char d = static_cast<unsigned char>(s_[j]);
      if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
      ++j;
    }
    out.append(s_.data() + pos_, j - pos_);
    pos_ = j;
  }
  return base::fail(endError());
}

Status validate(std::string_view text) {
  Scanner scan(text);
  for (;;) {
    auto t = scan.next();
    if (!t) return base::fail(t.error());
    if (*t == Token::End) return {};
  }
}

// ---------------------------------------------------------------- decoding

namespace {

std::string_view kindName(Token t) {
  switch (t) {
    case Token::ObjectBegin: return "object";
    case Token::ArrayBegin: return "array";
    case Token::String: return "string";
    case Token::True:
    case Token::False: return "bool";
    case Token::Null: return "null";
    default: return "number";
  }
}

}  // namespace

void Decoder::noteType(Token t, std::string_view key, std::string_view want, std::string_view have) {
  if (typeFault) return;
  if (have.empty()) have = kindName(t);
  typeFault = key.empty()
                  ? Error::make(fmt::format("json: cannot unmarshal {} into value of type {}", have, want))
                  : Error::make(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", have, key, want));
}

// Iterative: `open` holds the containers being filled, innermost last. A
// child is only ever appended to the innermost, so the pointers held by
// `open` stay valid.
Status readValueTree(Scanner& scan, Token t, Value& root) {
  std::vector<Value*> open;
  Value* cur = &root;
  for (;;) {
    *cur = Value{};
    switch (t) {
      case Token::ObjectBegin:
        cur->kind = Value::Kind::Object;
        open.push_back(cur);
        break;
      case Token::ArrayBegin:
        cur->kind = Value::Kind::Array;
        open.push_back(cur);
        break;
      case Token::String:
        cur->kind = Value::Kind::String;
        if (auto s = scan.string(cur->text); !s) return s;
        break;
      case Token::Number:
        cur->kind = Value::Kind::Number;
        cur->text.assign(scan.number());
        break;
      case Token::True:
      case Token::False:
        cur->kind = Value::Kind::Bool;
        cur->boolean = t == Token::True;
        break;
      default: break;  // null
    }
    // The next value to fill, closing containers on the way.
    for (;;) {
      if (open.empty()) return {};
      auto n = scan.next();
      if (!n) return base::fail(n.error());
      Value* top = open.back();
      if (*n == Token::ObjectEnd || *n == Token::ArrayEnd) {
        open.pop_back();
        continue;
      }
      if (*n == Token::Key) {
        auto& member = top->members.emplace_back(std::string(), Value());
        if (auto s = scan.string(member.first); !s) return s;
        cur = &member.second;
        auto v = scan.next();
        if (!v) return base::fail(v.error());
        t = *v;
      } else {
        top->items.emplace_back();
        cur = &top->items.back();
        t = *n;
      }
      break;
    }
  }
}

std::optional<__int128> integerLiteral(std::string_view lit, __int128 lo, __int128 hi) {
  size_t i = 0;
  bool neg = false;
  if (!lit.empty() && lit[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i == lit.size() || lit.size() - i > 30) return std::nullopt;
  __int128 v = 0;
  for (; i < lit.size(); ++i) {
    if (lit[i] < '0' || lit[i] > '9') return std::nullopt;
    v = v * 10 + (lit[i] - '0');
  }
  if (neg) v = -v;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------- writing

void Writer::string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0, run = 0;
  while (i < n) {
    if (i + 8 <= n && plainWrite8(load8(p + i))) {
      i += 8;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    out.append(p + run, i - run);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++i;
    } else {
      size_t len;
      auto r = base::decodeRune(s, i, len);
      if (!r) out.append("\\ufffd");
      else if (*r == 0x2028) out.append("\\u2028");
      else if (*r == 0x2029) out.append("\\u2029");
      else out.append(p + i, len);
      i += len;
    }
    run = i;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

void Writer::integer(int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void Writer::unsignedInteger(uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void Writer::value(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: raw("null"); break;
    case Value::Kind::Bool: boolean(v.boolean); break;
    case Value::Kind::Number: raw(v.text); break;
    case Value::Kind::String: string(v.text); break;
    case Value::Kind::Array: {
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        value(v.items[i]);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out.push_back(',');
        string(v.members[i].first);
        out.push_back(':');
        value(v.members[i].second);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string indent(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  int depth = 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '"': {
        const size_t start = i++;
        while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
        out.append(s.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        if (i + 1 < s.size() && s[i + 1] == (c == '{' ? '}' : ']')) {
          out.push_back(c);
          out.push_back(s[++i]);
        } else {
          out.push_back(c);
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline(depth);
        break;
      case ':': out.append(": "); break;
      default:
        if (!isSpace(c)) out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace json
