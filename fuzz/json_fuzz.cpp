// links: tirn_base
// The JSON reader and writer: any text either fails cleanly, with the same
// error from the validator and the reader, or decodes to a value that
// re-encodes to text decoding to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value v;
  const base::Status valid = json::validate(text);
  if (auto st = json::decode(text, v); !st) {
    // The validator and the reader share one scanner: same fault, same text.
    if (valid || valid.error().text() != st.error().text()) std::abort();
    return 0;
  }
  if (!valid) std::abort();
  const std::string again = json::encode(v);
  json::Value w;
  if (!json::decode(again, w) || !(v == w)) std::abort();
  (void)json::indent(again);
  return 0;
}
