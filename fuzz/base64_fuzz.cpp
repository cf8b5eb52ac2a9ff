// links: tirn_base
// Base64: decoding never crashes, and what decodes round-trips.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = base::base64Decode(text);
  if (decoded) {
    auto again = base::base64Decode(base::base64Encode(*decoded));
    if (!again || *again != *decoded) std::abort();
  }
  auto round = base::base64Decode(base::base64Encode(text));
  if (!round || *round != text) std::abort();
  return 0;
}
