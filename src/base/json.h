// The JSON reader and writer.
//
// Records are declared once, with their fields in order:
//
//   struct Pair {
//     std::string Name;
//     std::optional<int64_t> Count;
//     static constexpr auto jsonFields() {
//       return std::tuple{json::field("name", &Pair::Name),
//                         json::field("count", &Pair::Count, json::OmitEmpty)};
//     }
//   };
//
// and json::decode / json::encode use that one declaration both ways.
//
// Reading validates the whole text as RFC 8259 JSON (a syntax error anywhere
// fails, inside values no field wants too; nesting deeper than 10000 levels
// fails without deep recursion). Keys match a field by exact name, else under
// simple case folding; unknown keys are ignored; a repeated key assigns
// again; null leaves a field as it was (an optional one becomes absent). A
// value of the wrong JSON type fails; integer fields take only integer
// literals that fit. Strings are decoded with invalid UTF-8 bytes and lone
// surrogate escapes turned into U+FFFD. Raw fields keep the exact text of the
// value. When both a syntax fault and a type fault exist, the syntax fault is
// the one reported.
//
// One Scanner turns text into tokens under every reader: validate() drains
// it, the record codec (Codec<T>) and the Value builder consume its tokens,
// so the grammar, the depth limit and the syntax messages live in one place.
//
// Writing is compact with keys in field order: "<", ">", "&", U+2028 and
// U+2029 are escaped, invalid UTF-8 becomes \ufffd, lists are always arrays
// ("[]" when empty). indent() turns compact text into the two-space form used
// by files, with one line feed at the end.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/error.h"

namespace json {

using base::Error;
using base::Status;

inline constexpr int kMaxDepth = 10000;
inline constexpr bool OmitEmpty = true;

// The exact text of one JSON value, kept undecoded; empty means absent.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

// Bytes carried as a JSON string of their standard base64 text. Writing
// encodes straight into the output (base64 text never needs escaping);
// reading decodes the string, and text that is not base64 is a type fault.
struct Base64 {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const Base64&, const Base64&) = default;
};

// A generic JSON value, for callers that do not know the shape in advance.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a number's literal or a string's decoded text
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // The member named `key` (exact match), or nullptr.
  const Value* find(std::string_view key) const;
  friend bool operator==(const Value&, const Value&) = default;
};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  bool omitEmpty = false;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, bool omitEmpty = false) {
  return {key, member, omitEmpty};
}

template <class T>
concept Record = requires {
  T::jsonFields();
};

// ---------------------------------------------------------------- reading

// What the scanner stands on. A value is one token, or a container's begin
// token, its members and its end token.
enum class Token : uint8_t {
  ObjectBegin,
  ObjectEnd,
  ArrayBegin,
  ArrayEnd,
  Key,
  String,
  Number,
  True,
  False,
  Null,
  End
};

// The one JSON scanner under every reader: it turns text into tokens in
// document order and owns the grammar, the depth limit and every syntax
// message. It never recurses, so hostile nesting costs a byte per level.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Moves to the next token, checking what separates it from the last one.
  // Numbers and literals are read whole. A Key or String stops at its opening
  // quote: string() decodes it, or the next call to next() skips it. After the
  // top-level value comes End, or an error when anything but blanks follows.
  [[nodiscard]] base::Result<Token> next();
  // Decodes the Key or String just returned; at most once per token.
  [[nodiscard]] Status string(std::string& out);
  // Consumes the rest of the value whose first token `first` is: a container
  // up to its end token, a string up to its closing quote.
  [[nodiscard]] Status skip(Token first);
  // The literal text of the Number just returned.
  std::string_view number() const { return s_.substr(start_, pos_ - start_); }
  // Offset of the current token's first byte, and just past what has been read.
  size_t start() const { return start_; }
  size_t pos() const { return pos_; }
  std::string_view text() const { return s_; }

 private:
  // What may come next: a value; a value or "]" right after "["; a key or
  // "}" right after "{"; a key after ","; ":" after a key; "," or the end of
  // the container after a value; only blanks after the top-level value.
  enum class Expect : uint8_t { Value, FirstValue, FirstKey, Key, Colon, CommaOrEnd, Done };
  base::Result<Token> key();
  base::Result<Token> close(Token t);
  base::Result<Token> literal(std::string_view word, Token t, std::string_view what);
  base::Result<Token> numberToken();
  Status skipString();
  Status decodeEscapes(std::string& out);
  void skipSpace();
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void valueDone() { expect_ = open_.empty() ? Expect::Done : Expect::CommaOrEnd; }
  Error syntaxError(std::string_view what) const;
  static Error endError();

  std::string_view s_;
  size_t pos_ = 0;
  size_t start_ = 0;
  Expect expect_ = Expect::Value;
  bool stringPending_ = false;  // the current Key or String is not read yet
  std::string open_;            // the open containers, '{' or '[', innermost last
};

// A record read in progress: the scanner, and the first type fault met.
// Reading goes on after a type fault so that a later syntax fault still wins.
struct Decoder {
  explicit Decoder(std::string_view text) : scan(text) {}
  Scanner scan;
  Error typeFault;
  // Records a value `have` (by default the JSON kind of `t`) that does not
  // fit a field of type `want`.
  void noteType(Token t, std::string_view key, std::string_view want, std::string_view have = {});
  // Type fault, then the rest of the value skipped.
  Status mismatch(Token t, std::string_view key, std::string_view want) {
    noteType(t, key, want);
    return scan.skip(t);
  }
};

// Builds `root` from the value whose first token is `t`.
Status readValueTree(Scanner& scan, Token t, Value& root);

// Case-folded comparison of a document key with a field name.
bool foldEquals(std::string_view key, std::string_view name);

template <class T>
struct Codec;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Reads the value whose first token `t` is into `out`; `key` names the field
// for type-fault messages.
template <class T>
Status readToken(Decoder& d, Token t, T& out, std::string_view key) {
  if constexpr (detail::IsOptional<T>::value) {
    if (t == Token::Null) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (out) v = *out;
    const Error before = d.typeFault;
    if (auto s = readToken(d, t, v, key); !s) return s;
    if (d.typeFault == before) out = std::move(v);
    return {};
  } else {
    // A raw value keeps an explicit null as its text.
    if constexpr (!std::is_same_v<T, Raw> && !std::is_same_v<T, Value>)
      if (t == Token::Null) return {};
    return Codec<T>::read(d, t, out, key);
  }
}

template <class T>
Status readValue(Decoder& d, T& out, std::string_view key) {
  auto t = d.scan.next();
  if (!t) return base::fail(t.error());
  return readToken(d, *t, out, key);
}

// The members of an object whose ObjectBegin has been read.
template <Record T>
Status readRecord(Decoder& d, T& out) {
  std::string key;
  for (;;) {
    auto t = d.scan.next();
    if (!t) return base::fail(t.error());
    if (*t == Token::ObjectEnd) return {};
    if (auto s = d.scan.string(key); !s) return s;
    bool handled = false;
    Status st;
    auto tryField = [&](auto exact, const auto& f) {
      if (handled) return;
      if (exact ? key == f.key : foldEquals(key, f.key)) {
        handled = true;
        st = readValue(d, out.*(f.member), f.key);
      }
    };
    std::apply([&](const auto&... f) { (tryField(std::true_type{}, f), ...); }, T::jsonFields());
    std::apply([&](const auto&... f) { (tryField(std::false_type{}, f), ...); }, T::jsonFields());
    if (!st) return st;
    if (!handled) {
      auto v = d.scan.next();
      if (!v) return base::fail(v.error());
      if (auto s = d.scan.skip(*v); !s) return s;
    }
  }
}

template <Record T>
struct Codec<T> {
  static Status read(Decoder& d, Token t, T& out, std::string_view key) {
    if (t != Token::ObjectBegin) return d.mismatch(t, key, "object");
    return readRecord(d, out);
  }
};

template <>
struct Codec<std::string> {
  static Status read(Decoder& d, Token t, std::string& out, std::string_view key) {
    if (t != Token::String) return d.mismatch(t, key, "string");
    return d.scan.string(out);
  }
};

template <>
struct Codec<bool> {
  static Status read(Decoder& d, Token t, bool& out, std::string_view key) {
    if (t != Token::True && t != Token::False) return d.mismatch(t, key, "bool");
    out = t == Token::True;
    return {};
  }
};

// Parses an integer literal into [lo, hi]; nullopt when it has a fraction or
// exponent or does not fit.
std::optional<__int128> integerLiteral(std::string_view literal, __int128 lo, __int128 hi);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static Status read(Decoder& d, Token t, T& out, std::string_view key) {
    if (t != Token::Number) return d.mismatch(t, key, "integer");
    const std::string_view lit = d.scan.number();
    auto v = integerLiteral(lit, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) {
      d.noteType(t, key, "integer", "number " + std::string(lit));
      return {};
    }
    out = static_cast<T>(*v);
    return {};
  }
};

template <>
struct Codec<Raw> {
  static Status read(Decoder& d, Token t, Raw& out, std::string_view) {
    const size_t start = d.scan.start();
    if (auto s = d.scan.skip(t); !s) return s;
    out.text.assign(d.scan.text().substr(start, d.scan.pos() - start));
    return {};
  }
};

template <>
struct Codec<Base64> {
  static Status read(Decoder& d, Token t, Base64& out, std::string_view key) {
    if (t != Token::String) return d.mismatch(t, key, "base64 string");
    std::string text;
    if (auto s = d.scan.string(text); !s) return s;
    auto bytes = base::base64Decode(text);
    if (!bytes) d.noteType(t, key, "base64 string", "string that is not base64");
    else out.bytes = std::move(*bytes);
    return {};
  }
};

template <>
struct Codec<Value> {
  static Status read(Decoder& d, Token t, Value& out, std::string_view) { return readValueTree(d.scan, t, out); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(Decoder& d, Token t, std::vector<T>& out, std::string_view key) {
    if (t != Token::ArrayBegin) return d.mismatch(t, key, "array");
    out.clear();
    for (;;) {
      auto item = d.scan.next();
      if (!item) return base::fail(item.error());
      if (*item == Token::ArrayEnd) return {};
      T v{};
      if (auto s = readToken(d, *item, v, key); !s) return s;
      out.push_back(std::move(v));
    }
  }
};

// Decodes the whole text into `out`. A text of null leaves `out` as it is.
template <class T>
Status decode(std::string_view text, T& out) {
  Decoder d(text);
  if (auto s = readValue(d, out, ""); !s) return s;
  if (auto end = d.scan.next(); !end) return base::fail(end.error());
  if (d.typeFault) return base::fail(d.typeFault);
  return {};
}

// Validates the whole text as JSON.
Status validate(std::string_view text);

// ---------------------------------------------------------------- writing

class Writer {
 public:
  std::string out;
  void raw(std::string_view s) { out.append(s); }
  void string(std::string_view s);
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  void boolean(bool b) { out.append(b ? "true" : "false"); }
  void value(const Value& v);
};

template <class T>
void writeValue(Writer& w, const T& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <Record T>
void writeRecord(Writer& w, const T& v) {
  w.out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fld) {
          const auto& member = v.*(fld.member);
          if (fld.omitEmpty && isEmpty(member)) return;
          if (!first) w.out.push_back(',');
          first = false;
          w.out.push_back('"');
          w.out.append(fld.key);
          w.out.append("\":");
          writeValue(w, member);
        };
        (one(f), ...);
      },
      T::jsonFields());
  w.out.push_back('}');
}

template <class T>
void writeValue(Writer& w, const T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    if (v) writeValue(w, *v);
    else w.raw("null");
  } else if constexpr (Record<T>) {
    writeRecord(w, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.unsignedInteger(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.raw(v.empty() ? std::string_view("null") : std::string_view(v.text));
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (std::is_same_v<T, Base64>) {
    // Room for the text and the rest of a small record after it, so that a
    // large value (a read's 1.4 MiB) is not moved again by the closing quote.
    w.out.reserve(w.out.size() + base::base64Len(v.bytes.size()) + 128);
    w.out.push_back('"');
    base::base64EncodeTo(w.out, v.bytes);
    w.out.push_back('"');
  } else {
    w.out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) w.out.push_back(',');
      first = false;
      writeValue(w, item);
    }
    w.out.push_back(']');
  }
}

template <class T>
std::string encode(const T& v) {
  Writer w;
  writeValue(w, v);
  return std::move(w.out);
}

// Two spaces per level, "key": value, "[]"/"{}" for empty containers, one
// line feed at the end. `s` must be valid JSON.
std::string indent(std::string_view s);

}  // namespace json
