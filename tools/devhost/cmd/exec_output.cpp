#include "devhost/cmd/exec_output.h"

#include <algorithm>
#include <utility>

namespace devhost {

namespace {

// The length of the longest end of `s` that is a beginning of `token`: those
// bytes may be the start of a marker whose rest has not arrived yet.
size_t partialMatch(std::string_view s, std::string_view token) {
  for (size_t n = std::min(s.size(), token.size() - 1); n > 0; --n)
    if (s.substr(s.size() - n) == token.substr(0, n)) return n;
  return 0;
}

}  // namespace

MarkerFilter::MarkerFilter(std::string nonce)
    : nonce_(std::move(nonce)), beginToken_("__tirn_begin_" + nonce_), endToken_("__tirn_end_" + nonce_) {}

std::string MarkerFilter::beginLine() const { return "printf '%s\\n' __tirn_b''egin_" + nonce_; }

std::string MarkerFilter::endLine() const { return "printf '%s:%d\\n' __tirn_e''nd_" + nonce_ + " \"$?\""; }

std::string MarkerFilter::feed(std::string_view bytes) {
  std::string out;
  buf_.append(bytes);
  for (;;) {
    switch (state_) {
      case State::Preamble: {
        const size_t at = buf_.find(beginToken_);
        if (at == std::string::npos) {
          // Keep only what could still begin the marker.
          buf_.erase(0, buf_.size() - partialMatch(buf_, beginToken_));
          return out;
        }
        buf_.erase(0, at + beginToken_.size());
        state_ = State::BeginLine;
        break;
      }
      case State::BeginLine: {
        const size_t nl = buf_.find('\n');
        if (nl == std::string::npos) {
          buf_.clear();
          return out;
        }
        buf_.erase(0, nl + 1);
        state_ = State::Output;
        break;
      }
      case State::Output: {
        const size_t at = buf_.find(endToken_);
        if (at == std::string::npos) {
          const size_t keep = partialMatch(buf_, endToken_);
          out.append(buf_, 0, buf_.size() - keep);
          buf_.erase(0, buf_.size() - keep);
          return out;
        }
        out.append(buf_, 0, at);
        buf_.erase(0, at + endToken_.size());
        state_ = State::Status;
        break;
      }
      case State::Status: {
        // ":<digits>" up to the end of the line.
        size_t i = 0;
        for (; i < buf_.size(); ++i) {
          const char c = buf_[i];
          if (c == ':' && digits_.empty()) continue;
          if (c >= '0' && c <= '9' && digits_.size() < 3) {
            digits_ += c;
            continue;
          }
          break;
        }
        if (i == buf_.size()) {
          buf_.clear();
          return out;
        }
        if (!digits_.empty()) status_ = std::stoi(digits_);
        buf_.clear();
        state_ = State::Done;
        return out;
      }
      case State::Done: buf_.clear(); return out;
    }
  }
}

std::string MarkerFilter::finish() {
  std::string out;
  if (state_ == State::Output) out.swap(buf_);
  if (state_ == State::Status && !digits_.empty()) {
    status_ = std::stoi(digits_);
    state_ = State::Done;
  }
  buf_.clear();
  return out;
}

}  // namespace devhost
