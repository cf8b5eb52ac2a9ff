// links: tirn_plugin
// The params of every terminal verb: the first byte picks the verb, the rest
// is the params text as the envelope would keep it.
#include <cstdint>
#include <string_view>

#include "plugin/methods.h"

namespace {

template <class T>
void decodeAs(const json::Raw& raw) {
  T out{};
  (void)plugin::decodeObject(raw, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  json::Raw raw;
  raw.text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: decodeAs<plugin::createParams>(raw); break;
    case 1: decodeAs<plugin::writeParams>(raw); break;
    case 2: decodeAs<plugin::resizeParams>(raw); break;
    case 3: decodeAs<plugin::readParams>(raw); break;
    case 4: decodeAs<plugin::attachParams>(raw); break;
    case 5: decodeAs<plugin::closeParams>(raw); break;
    case 6: decodeAs<plugin::listParams>(raw); break;
    case 7: decodeAs<plugin::historyParams>(raw); break;
    default: decodeAs<plugin::historyClearParams>(raw); break;
  }
  return 0;
}
