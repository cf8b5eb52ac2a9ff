#include "devhost/server/frame_buffer.h"

#include "pluginapi/frame.h"

namespace devhost {

namespace {

// Appends what WriteFrame hands over to a string, header and payload
// straight in, without joining them first.
struct StringWriter : pluginapi::Writer {
  std::string& out;
  explicit StringWriter(std::string& to) : out(to) {}
  pluginapi::WriteCount write(const char* buf, size_t n) override {
    out.append(buf, n);
    return {n, {}};
  }
  pluginapi::WriteCount writeParts(std::string_view head, std::string_view body) override {
    out.append(head);
    out.append(body);
    return {head.size() + body.size(), {}};
  }
};

constexpr size_t kHeader = 4;
// A buffer this large is given back once empty: a large frame that passed
// does not keep its memory.
constexpr size_t kKeepCapacity = 1u << 20;

}  // namespace

void FrameBuffer::append(std::string_view bytes) {
  // Drop what has been taken out before growing, so the buffer holds at
  // most one frame and a bit.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

base::Result<std::optional<std::string>> FrameBuffer::next() {
  if (pending() < kHeader) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  const uint64_t n = uint64_t{h[0]} << 24 | uint64_t{h[1]} << 16 | uint64_t{h[2]} << 8 | h[3];
  if (n == 0) return base::fail(pluginapi::ErrEmptyFrame);
  if (n == 1) return base::fail(pluginapi::ErrShortFrame);
  if (n > static_cast<uint64_t>(pluginapi::MaxFrameBytes)) return base::fail(pluginapi::ErrFrameTooLarge);
  if (pending() < kHeader + n) return std::nullopt;
  std::string payload = buf_.substr(start_ + kHeader, n);
  start_ += kHeader + n;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
    if (buf_.capacity() > kKeepCapacity) std::string().swap(buf_);
  }
  return std::optional<std::string>(std::move(payload));
}

base::Status appendFrame(std::string& out, std::string_view payload) {
  StringWriter w(out);
  return pluginapi::WriteFrame(w, payload);
}

base::Result<std::string> encodeFrame(std::string_view payload) {
  std::string out;
  if (auto st = appendFrame(out, payload); !st) return base::fail(st.error());
  return out;
}

}  // namespace devhost
