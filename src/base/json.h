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
concept Record = requires { T::jsonFields(); };

// ---------------------------------------------------------------- reading

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  void skipSpace();
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  size_t pos() const { return pos_; }
  std::string_view text() const { return s_; }

  // Each consumes one value of its kind; on a value of another kind they
  // return false without consuming (a type fault the caller records).
  Status string(std::string& out);
  Status boolean(bool& out);
  // Reads a number literal; `literal` is its text.
  Status number(std::string_view& literal);
  bool null();
  // Consumes any one value, validating it; `raw` receives its exact text.
  Status skip(std::string_view* raw = nullptr);
  Status value(Value& root);

  Status expect(char c);
  // Object iteration: begin() consumes "{", next() yields each key with the
  // parser placed at its value, and returns false after "}". `first` is the
  // caller's state, true before the first member.
  Status objectBegin();
  base::Result<bool> objectNext(std::string& key, bool& first);
  Status arrayBegin();
  base::Result<bool> arrayNext(bool& first);

  Error syntaxError(std::string_view what) const;
  Error endError() const;
  // The JSON kind of the value that starts here, for type-fault messages.
  std::string_view kindHere() const;

  // The first type fault met; decoding goes on so that a later syntax fault
  // still wins.
  Error typeFault;
  void noteType(std::string_view key, std::string_view want, std::string_view have = {});

 private:
  Status stringSlow(std::string& out, size_t start);
  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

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

template <class T>
Status readValue(Parser& p, T& out, std::string_view key);

template <Record T>
Status readRecord(Parser& p, T& out) {
  if (auto s = p.objectBegin(); !s) return s;
  std::string key;
  bool first = true;
  for (;;) {
    auto more = p.objectNext(key, first);
    if (!more) return base::fail(more.error());
    if (!*more) return {};
    bool handled = false;
    Status st;
    auto tryField = [&](auto exact, const auto& f) {
      if (handled) return;
      if (exact ? key == f.key : foldEquals(key, f.key)) {
        handled = true;
        st = readValue(p, out.*(f.member), f.key);
      }
    };
    std::apply([&](const auto&... f) { (tryField(std::true_type{}, f), ...); }, T::jsonFields());
    std::apply([&](const auto&... f) { (tryField(std::false_type{}, f), ...); }, T::jsonFields());
    if (!st) return st;
    if (!handled)
      if (auto s = p.skip(); !s) return s;
  }
}

template <class T>
Status readValue(Parser& p, T& out, std::string_view key) {
  if constexpr (detail::IsOptional<T>::value) {
    if (p.null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (out) v = *out;
    const Error before = p.typeFault;
    if (auto s = readValue(p, v, key); !s) return s;
    if (p.typeFault == before) out = std::move(v);
    return {};
  } else {
    // A raw value keeps an explicit null as its text.
    if constexpr (!std::is_same_v<T, Raw> && !std::is_same_v<T, Value>)
      if (p.null()) return {};
    return Codec<T>::read(p, out, key);
  }
}

template <Record T>
struct Codec<T> {
  static Status read(Parser& p, T& out, std::string_view key) {
    if (p.peek() != '{') {
      p.noteType(key, "object");
      return p.skip();
    }
    return readRecord(p, out);
  }
};

template <>
struct Codec<std::string> {
  static Status read(Parser& p, std::string& out, std::string_view key) {
    if (p.peek() != '"') {
      p.noteType(key, "string");
      return p.skip();
    }
    return p.string(out);
  }
};

template <>
struct Codec<bool> {
  static Status read(Parser& p, bool& out, std::string_view key) {
    if (p.peek() != 't' && p.peek() != 'f') {
      p.noteType(key, "bool");
      return p.skip();
    }
    return p.boolean(out);
  }
};

// Parses an integer literal into [lo, hi]; nullopt when it has a fraction or
// exponent or does not fit.
std::optional<__int128> integerLiteral(std::string_view literal, __int128 lo, __int128 hi);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static Status read(Parser& p, T& out, std::string_view key) {
    const char c = p.peek();
    if (c != '-' && (c < '0' || c > '9')) {
      p.noteType(key, "integer");
      return p.skip();
    }
    std::string_view lit;
    if (auto s = p.number(lit); !s) return s;
    auto v = integerLiteral(lit, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) {
      p.noteType(key, "integer", "number " + std::string(lit));
      return {};
    }
    out = static_cast<T>(*v);
    return {};
  }
};

template <>
struct Codec<Raw> {
  static Status read(Parser& p, Raw& out, std::string_view) {
    std::string_view text;
    if (auto s = p.skip(&text); !s) return s;
    out.text.assign(text);
    return {};
  }
};

template <>
struct Codec<Base64> {
  static Status read(Parser& p, Base64& out, std::string_view key) {
    if (p.peek() != '"') {
      p.noteType(key, "base64 string");
      return p.skip();
    }
    std::string text;
    if (auto s = p.string(text); !s) return s;
    auto bytes = base::base64Decode(text);
    if (!bytes) p.noteType(key, "base64 string", "string that is not base64");
    else out.bytes = std::move(*bytes);
    return {};
  }
};

template <>
struct Codec<Value> {
  static Status read(Parser& p, Value& out, std::string_view) { return p.value(out); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(Parser& p, std::vector<T>& out, std::string_view key) {
    if (p.peek() != '[') {
      p.noteType(key, "array");
      return p.skip();
    }
    out.clear();
    if (auto s = p.arrayBegin(); !s) return s;
    bool first = true;
    for (;;) {
      auto more = p.arrayNext(first);
      if (!more) return base::fail(more.error());
      if (!*more) return {};
      T item{};
      if (auto s = readValue(p, item, key); !s) return s;
      out.push_back(std::move(item));
    }
  }
};

// Decodes the whole text into `out`. A text of null leaves `out` as it is.
template <class T>
Status decode(std::string_view text, T& out) {
  Parser p(text);
  p.skipSpace();
  if (p.atEnd()) return base::fail(p.endError());
  if (auto s = readValue(p, out, ""); !s) return s;
  p.skipSpace();
  if (!p.atEnd()) return base::fail(p.syntaxError("after top-level value"));
  if (p.typeFault) return base::fail(p.typeFault);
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
