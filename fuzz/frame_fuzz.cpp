// links: tirn_pluginapi
// Frames and envelopes: an arbitrary byte stream is cut into frames until it
// fails or ends, and every payload is decoded as an envelope.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "pluginapi/envelope.h"
#include "pluginapi/frame.h"

namespace {

struct MemoryReader : pluginapi::Reader {
  std::string_view rest;
  base::Result<size_t> read(char* buf, size_t n) override {
    // Hand out at most 7 bytes a call so that every partial-read path runs.
    const size_t k = std::min({n, rest.size(), size_t{7}});
    std::memcpy(buf, rest.data(), k);
    rest.remove_prefix(k);
    return k;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryReader r;
  r.rest = std::string_view(reinterpret_cast<const char*>(data), size);
  for (;;) {
    auto payload = pluginapi::ReadFrame(r, 4096);
    if (!payload) break;
    (void)pluginapi::DecodeFrame(*payload);
  }
  return 0;
}
