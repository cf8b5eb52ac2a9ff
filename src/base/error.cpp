#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

struct Error::Impl {
  std::string text;
  std::vector<Error> causes;
  int code = 0;
};

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::sentinel(std::string text) { return make(std::move(text)); }

Error Error::make(std::string text, std::vector<Error> causes) {
  Error e;
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  for (auto& c : causes)
    if (c) impl->causes.push_back(std::move(c));
  e.impl_ = std::move(impl);
  return e;
}

Error Error::sys(int code) {
  Error e;
  auto impl = std::make_shared<Impl>();
  impl->text = errnoText(code);
  impl->code = code;
  e.impl_ = std::move(impl);
  return e;
}

const std::string& Error::text() const { return impl_ ? impl_->text : kEmpty; }

const std::vector<Error>& Error::causes() const { return impl_ ? impl_->causes : kNoCauses; }

int Error::errnoCode() const {
  if (!impl_) return 0;
  if (impl_->code != 0) return impl_->code;
  for (const auto& c : impl_->causes)
    if (int code = c.errnoCode()) return code;
  return 0;
}

bool Error::is(const Error& target) const {
  if (!impl_ || !target.impl_) return false;
  if (impl_ == target.impl_) return true;
  for (const auto& c : impl_->causes)
    if (c.is(target)) return true;
  return false;
}

bool Error::isErrno(int code) const {
  if (!impl_) return false;
  if (impl_->code == code) return true;
  for (const auto& c : impl_->causes)
    if (c.isErrno(code)) return true;
  return false;
}

Error wrap(const Error& cause, std::string_view detail) {
  std::string text = cause.text();
  text += ": ";
  text += detail;
  return Error::make(std::move(text), {cause});
}

Error prefix(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  return Error::make(std::move(text), {cause});
}

Error wrap2(const Error& first, const Error& second) {
  return Error::make(first.text() + ": " + second.text(), {first, second});
}

Error pathError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  Error sys = Error::sys(code);
  text += sys.text();
  return Error::make(std::move(text), {sys});
}

std::string errnoText(int code) {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string out(msg);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

const Error ErrEOF = Error::sentinel("EOF");
const Error ErrUnexpectedEOF = Error::sentinel("unexpected EOF");
const Error ErrShortWrite = Error::sentinel("short write");
const Error ErrDeadline = Error::sentinel("context deadline exceeded");

}  // namespace base
