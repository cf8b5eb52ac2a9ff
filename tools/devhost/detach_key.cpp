#include "detach_key.h"

namespace devhost {

DetachKeyScanner::Keys DetachKeyScanner::feed(std::string_view typed) {
  Keys k;
  for (char c : typed) {
    if (escaped_) {
      escaped_ = false;
      if (c == kDetachKey) {
        k.detach = true;
        return k;
      }
      k.send += kEscapeKey;
      if (c != kEscapeKey) k.send += c;
      continue;
    }
    if (c == kEscapeKey) {
      escaped_ = true;
      continue;
    }
    k.send += c;
  }
  return k;
}

}  // namespace devhost
