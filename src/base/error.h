// Error values.
//
// An Error is an immutable, cheaply copied value: its text plus the errors it
// wraps (none, one, or the two of wrap2). A default-constructed Error
// means "no error". Sentinels are fixed values created once with
// Error::sentinel and compared by identity; is() walks the whole chain of
// wrapped errors, both sides of a double wrap included, so callers classify
// failures by the sentinels they wrap, never by their text.
//
// System errors carry their errno and render as the lower-case description of
// the number ("no such file or directory"); a failed file operation renders as
// "open /dev/ptmx: no such file or directory" and still matches its errno.
//
// How comments describe a message: as the text it reads, with the parts
// that vary in angle brackets. <ErrName> or <cause> is an error kept in the
// chain, so is() still finds it: "<ErrPTYIO>: 读取 PTY: <errno text>" is
// wrap(ErrPTYIO, "读取 PTY: " + text), "解锁 PTY: <cause>" is prefix("解锁
// PTY", cause), "<first>: <second>" is wrap2. Any other <name> is a value
// written as plain text (a path, a count, another error's text, which is
// then not matched), and <name, quoted> one written by base::quote.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  Error() = default;

  // A fixed error value; copies of it compare equal by identity.
  static Error sentinel(std::string text);
  // An error with the given full text, wrapping each cause (any may be empty).
  static Error make(std::string text, std::vector<Error> causes = {});
  // A system error for errno value `code`.
  static Error sys(int code);

  explicit operator bool() const { return impl_ != nullptr; }
  // The full text; "" for no error.
  const std::string& text() const;
  // The errno of the first system error in the chain, or 0.
  int errnoCode() const;
  // True when `target` (a sentinel or any other error value) is this error or
  // is wrapped anywhere beneath it.
  bool is(const Error& target) const;
  bool isErrno(int code) const;
  const std::vector<Error>& causes() const;

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// A value or the error that took its place. [[nodiscard]]: a result that is
// dropped is a failure nobody looked at, so the compiler reports it; a
// caller that really means to ignore one says so with a named discard.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// Success, or the error of a step that returns nothing.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
};

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
// Returns the error of a failed Status, or no error.
inline Error errorOf(const Status& s) { return s ? Error() : s.error(); }

// "<cause>: detail": the sentinel's text first, then ": " and the detail.
Error wrap(const Error& cause, std::string_view detail);
// "context: <cause>": context, ": ", then the cause's text.
Error prefix(std::string_view context, const Error& cause);
// "<first>: <second>": both stay matchable.
Error wrap2(const Error& first, const Error& second);
// "op path: description" for a failed file operation.
Error pathError(std::string_view op, std::string_view path, int code);
// The lower-case description of an errno value.
std::string errnoText(int code);

// Shared sentinels of the standard library kind.
extern const Error ErrEOF;            // "EOF": the stream ended cleanly
extern const Error ErrUnexpectedEOF;  // "unexpected EOF": it ended inside a unit
extern const Error ErrShortWrite;     // "short write"
extern const Error ErrDeadline;       // "context deadline exceeded"

}  // namespace base
