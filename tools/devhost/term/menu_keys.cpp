// Keys send CSI sequences (ESC [ parameters final, as ESC [ A or ESC [ 1 5 ~)
// or SS3 ones (ESC O and one byte, as ESC O P for F1); ESC and any other
// byte is Alt with that key.
#include "devhost/term/menu_keys.h"

namespace devhost {

std::string MenuKeys::feed(std::string_view typed) {
  std::string out;
  for (const char c : typed) {
    const auto u = static_cast<unsigned char>(c);
    switch (state_) {
      case State::Text:
        if (c == '\x1b') {
          state_ = State::Escape;
        } else {
          out += c;
        }
        break;
      case State::Escape:
        if (c == '[') {
          state_ = State::Csi;
        } else if (c == 'O') {
          state_ = State::Ss3;
        } else if (c != '\x1b') {
          state_ = State::Text;
        }
        break;
      case State::Csi:
        if (u >= 0x20 && u <= 0x3f) break;  // parameters and intermediates
        state_ = State::Text;
        // Not a sequence after all: a control in it counts as a key.
        if (c == '\x1b') {
          state_ = State::Escape;
        } else if (u < 0x20) {
          out += c;
        }
        break;
      case State::Ss3: state_ = State::Text; break;
    }
  }
  if (state_ == State::Escape) state_ = State::Text;
  return out;
}

}  // namespace devhost
