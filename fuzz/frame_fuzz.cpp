// links: tirn_pluginapi
// Frames and envelopes: an arbitrary byte stream is cut into frames until it
// fails or ends, and every payload is decoded as an envelope. An envelope
// that decodes, encoded again and decoded once more, is the same envelope.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <variant>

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
    auto env = pluginapi::DecodeFrame(*payload);
    if (!env) continue;
    const std::string again = std::visit([](const auto& rec) { return json::encode(rec); }, *env);
    auto back = pluginapi::DecodeFrame(again);
    if (!back || !(*back == *env)) {
      std::fprintf(stderr, "frame_fuzz: %s came back from %s\n", again.c_str(), payload->c_str());
      std::abort();
    }
  }
  return 0;
}
