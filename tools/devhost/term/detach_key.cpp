#include "devhost/term/detach_key.h"

namespace devhost {

DetachKeyScanner::Keys DetachKeyScanner::feed(std::string_view typed) {
  Keys k;
  for (char c : typed) {
    if (escaped_) {
      escaped_ = false;
      if (c == kDetachKey || c == kMenuKey) {
        (c == kDetachKey ? k.detach : k.menu) = true;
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
