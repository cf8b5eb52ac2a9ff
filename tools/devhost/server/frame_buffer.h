// Frames over a non-blocking connection: the server reads whatever a client
// has sent, in pieces of any size, and takes whole frames out as they
// complete; answers are queued as whole frames and written as the socket
// takes them. The frame rules are the codec's (pluginapi/frame.h): a
// length of 0 or 1 or above MaxFrameBytes is refused before the payload is
// waited for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace devhost {

class FrameBuffer {
 public:
  void append(std::string_view bytes);
  // The payload of the next whole frame; nullopt while it is incomplete.
  // A header the codec refuses fails with its sentinel (ErrEmptyFrame,
  // ErrShortFrame, ErrFrameTooLarge); the stream is unusable afterwards.
  base::Result<std::optional<std::string>> next();
  // Bytes received and not yet taken out as frames.
  size_t pending() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  size_t start_ = 0;
};

// The frame (header and payload) for `payload`, refused as WriteFrame
// refuses it; appended to `out`, or on its own.
base::Status appendFrame(std::string& out, std::string_view payload);
base::Result<std::string> encodeFrame(std::string_view payload);

}  // namespace devhost
