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
  return !(hasLess(x, 0x20) | hasByte(x, '"') | hasByte(x, '\\') | hasByte(x, '<') |
           hasByte(x, '>') | hasByte(x, '&') | (x & kHighs));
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

void Parser::skipSpace() {
  while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
}

Error Parser::endError() const { return Error::make("unexpected end of JSON input"); }

Error Parser::syntaxError(std::string_view what) const {
  if (pos_ >= s_.size()) return endError();
  const unsigned char c = static_cast<unsigned char>(s_[pos_]);
  std::string shown = c >= 0x20 && c < 0x7F ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("0x{:02x}", c);
  return Error::make(fmt::format("invalid character {} {} (offset {})", shown, what, pos_));
}

std::string_view Parser::kindHere() const {
  switch (peek()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

void Parser::noteType(std::string_view key, std::string_view want, std::string_view have) {
  if (typeFault) return;
  if (have.empty()) have = kindHere();
  typeFault = key.empty()
                  ? Error::make(fmt::format("json: cannot unmarshal {} into value of type {}", have, want))
                  : Error::make(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", have, key, want));
}

Status Parser::expect(char c) {
  skipSpace();
  if (peek() != c || atEnd()) return base::fail(syntaxError(fmt::format("looking for '{}'", c)));
  ++pos_;
  return {};
}

bool Parser::null() {
  if (s_.compare(pos_, 4, "null") == 0) {
    pos_ += 4;
    return true;
  }
  return false;
}

Status Parser::boolean(bool& out) {
  if (s_.compare(pos_, 4, "true") == 0) {
    pos_ += 4;
    out = true;
    return {};
  }
  if (s_.compare(pos_, 5, "false") == 0) {
    pos_ += 5;
    out = false;
    return {};
  }
  return base::fail(syntaxError("in literal"));
}

Status Parser::number(std::string_view& literal) {
  const size_t start = pos_;
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (peek() == '-') ++pos_;
  if (!digit()) return base::fail(syntaxError("in numeric literal"));
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (peek() == '.' && pos_ < s_.size()) {
    ++pos_;
    if (!digit()) return base::fail(syntaxError("after decimal point in numeric literal"));
    while (digit()) ++pos_;
  }
  if ((peek() == 'e' || peek() == 'E') && pos_ < s_.size()) {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!digit()) return base::fail(syntaxError("in exponent of numeric literal"));
    while (digit()) ++pos_;
  }
  literal = s_.substr(start, pos_ - start);
  return {};
}

Status Parser::string(std::string& out) {
  // Caller has checked for the opening quote.
  const size_t start = ++pos_;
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
  return stringSlow(out, start);
}

Status Parser::stringSlow(std::string& out, size_t) {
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
            if (pos_ + 1 < n && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && hex4(pos_ + 2, lo) &&
                lo >= 0xDC00 && lo < 0xE000) {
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
        default:
          ++pos_;
          return base::fail(syntaxError("in string escape code"));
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

namespace {

// Skips a string without decoding it, validating escapes.
Status scanString(Parser& p, std::string_view s, size_t& pos) {
  const size_t n = s.size();
  ++pos;
  for (;;) {
    while (pos + 8 <= n && plainSkip8(load8(s.data() + pos))) pos += 8;
    if (pos >= n) return base::fail(Error::make("unexpected end of JSON input"));
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c == '"') {
      ++pos;
      return {};
    }
    if (c < 0x20) return base::fail(Error::make(fmt::format("invalid character 0x{:02x} in string literal (offset {})", c, pos)));
    if (c == '\\') {
      if (pos + 1 >= n) return base::fail(Error::make("unexpected end of JSON input"));
      const char e = s[pos + 1];
      if (e == 'u') {
        for (size_t k = 0; k < 4; ++k)
          if (pos + 2 + k >= n || hexValue(s[pos + 2 + k]) < 0)
            return base::fail(Error::make(pos + 2 + k >= n ? "unexpected end of JSON input"
                                                           : fmt::format("invalid character in \\u hexadecimal character escape (offset {})", pos + 2 + k)));
        pos += 6;
      } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
        pos += 2;
      } else {
        return base::fail(Error::make(fmt::format("invalid character in string escape code (offset {})", pos + 1)));
      }
      continue;
    }
    ++pos;
  }
  (void)p;
}

}  // namespace

Status Parser::skip(std::string_view* raw) {
  skipSpace();
  const size_t start = pos_;
  std::string stack;  // open containers, '{' or '['
  std::string_view lit;
  auto key = [&]() -> Status {
    skipSpace();
    if (peek() != '"' || atEnd()) return base::fail(syntaxError("looking for beginning of object key string"));
    if (auto s = scanString(*this, s_, pos_); !s) return s;
    return expect(':');
  };
  for (;;) {
    // A value starts here.
    skipSpace();
    if (atEnd()) return base::fail(endError());
    const char c = s_[pos_];
    bool opened = false;
    if (c == '{' || c == '[') {
      if (depth_ + static_cast<int>(stack.size()) >= kMaxDepth)
        return base::fail(Error::make(fmt::format("exceeded max depth of {} (offset {})", kMaxDepth, pos_)));
      stack.push_back(c);
      ++pos_;
      skipSpace();
      if (peek() == (c == '{' ? '}' : ']') && !atEnd()) {
        ++pos_;
        stack.pop_back();
      } else if (c == '{') {
        if (auto s = key(); !s) return s;
        opened = true;
      } else {
        opened = true;
      }
    } else if (c == '"') {
      if (auto s = scanString(*this, s_, pos_); !s) return s;
    } else if (c == 't' || c == 'f') {
      bool b;
      if (auto s = boolean(b); !s) return s;
    } else if (c == 'n') {
      if (!null()) return base::fail(syntaxError("in literal null"));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (auto s = number(lit); !s) return s;
    } else {
      return base::fail(syntaxError("looking for beginning of value"));
    }
    if (opened) continue;
    // After a value: close containers or move to the next element.
    for (;;) {
      if (stack.empty()) {
        if (raw) *raw = s_.substr(start, pos_ - start);
        return {};
      }
      skipSpace();
      const char top = stack.back();
      const char d = peek();
      if (atEnd()) return base::fail(endError());
      if (d == ',') {
        ++pos_;
        if (top == '{')
          if (auto s = key(); !s) return s;
        break;
      }
      if (d == (top == '{' ? '}' : ']')) {
        ++pos_;
        stack.pop_back();
        continue;
      }
      return base::fail(syntaxError(top == '{' ? "after object key:value pair" : "after array element"));
    }
  }
}

Status Parser::value(Value& root) {
  std::vector<Value*> stack;
  Value* cur = &root;
  auto key = [&](std::string& k) -> Status {
    skipSpace();
    if (peek() != '"' || atEnd()) return base::fail(syntaxError("looking for beginning of object key string"));
    if (auto s = string(k); !s) return s;
    return expect(':');
  };
  for (;;) {
    skipSpace();
    if (atEnd()) return base::fail(endError());
    const char c = s_[pos_];
    *cur = Value{};
    bool opened = false;
    if (c == '{' || c == '[') {
      if (depth_ + static_cast<int>(stack.size()) >= kMaxDepth)
        return base::fail(Error::make(fmt::format("exceeded max depth of {} (offset {})", kMaxDepth, pos_)));
      cur->kind = c == '{' ? Value::Kind::Object : Value::Kind::Array;
      ++pos_;
      skipSpace();
      if (peek() == (c == '{' ? '}' : ']') && !atEnd()) {
        ++pos_;
      } else {
        stack.push_back(cur);
        if (c == '{') {
          std::string k;
          if (auto s = key(k); !s) return s;
          cur->members.emplace_back(std::move(k), Value{});
          cur = &cur->members.back().second;
        } else {
          cur->items.emplace_back();
          cur = &cur->items.back();
        }
        opened = true;
      }
    } else if (c == '"') {
      cur->kind = Value::Kind::String;
      if (auto s = string(cur->text); !s) return s;
    } else if (c == 't' || c == 'f') {
      cur->kind = Value::Kind::Bool;
      if (auto s = boolean(cur->boolean); !s) return s;
    } else if (c == 'n') {
      if (!null()) return base::fail(syntaxError("in literal null"));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::string_view lit;
      if (auto s = number(lit); !s) return s;
      cur->kind = Value::Kind::Number;
      cur->text.assign(lit);
    } else {
      return base::fail(syntaxError("looking for beginning of value"));
    }
    if (opened) continue;
    for (;;) {
      if (stack.empty()) return {};
      skipSpace();
      Value* top = stack.back();
      const bool obj = top->kind == Value::Kind::Object;
      const char d = peek();
      if (atEnd()) return base::fail(endError());
      if (d == ',') {
        ++pos_;
        if (obj) {
          std::string k;
          if (auto s = key(k); !s) return s;
          top->members.emplace_back(std::move(k), Value{});
          cur = &top->members.back().second;
        } else {
          top->items.emplace_back();
          cur = &top->items.back();
        }
        break;
      }
      if (d == (obj ? '}' : ']')) {
        ++pos_;
        stack.pop_back();
        continue;
      }
      return base::fail(syntaxError(obj ? "after object key:value pair" : "after array element"));
    }
  }
}

Status Parser::objectBegin() {
  if (depth_ >= kMaxDepth) return base::fail(Error::make(fmt::format("exceeded max depth of {}", kMaxDepth)));
  ++depth_;
  ++pos_;  // '{'
  return {};
}

base::Result<bool> Parser::objectNext(std::string& key, bool& first) {
  skipSpace();
  if (atEnd()) return base::fail(endError());
  if (first) {
    first = false;
    if (peek() == '}') {
      ++pos_;
      --depth_;
      return false;
    }
  } else if (peek() == '}') {
    ++pos_;
    --depth_;
    return false;
  } else if (peek() == ',') {
    ++pos_;
    skipSpace();
  } else {
    return base::fail(syntaxError("after object key:value pair"));
  }
  if (peek() != '"' || atEnd()) return base::fail(syntaxError("looking for beginning of object key string"));
  if (auto s = string(key); !s) return base::fail(s.error());
  if (auto s = expect(':'); !s) return base::fail(s.error());
  skipSpace();
  return true;
}

Status Parser::arrayBegin() {
  if (depth_ >= kMaxDepth) return base::fail(Error::make(fmt::format("exceeded max depth of {}", kMaxDepth)));
  ++depth_;
  ++pos_;  // '['
  return {};
}

base::Result<bool> Parser::arrayNext(bool& first) {
  skipSpace();
  if (atEnd()) return base::fail(endError());
  if (peek() == ']') {
    if (!first) {
      ++pos_;
      --depth_;
      return false;
    }
    ++pos_;
    --depth_;
    first = false;
    return false;
  }
  if (!first) {
    if (peek() != ',') return base::fail(syntaxError("after array element"));
    ++pos_;
    skipSpace();
  }
  first = false;
  if (atEnd()) return base::fail(endError());
  return true;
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

Status validate(std::string_view text) {
  Parser p(text);
  p.skipSpace();
  if (p.atEnd()) return base::fail(p.endError());
  if (auto s = p.skip(); !s) return s;
  p.skipSpace();
  if (!p.atEnd()) return base::fail(p.syntaxError("after top-level value"));
  return {};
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
      case ':':
        out.append(": ");
        break;
      default:
        if (!isSpace(c)) out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace json
