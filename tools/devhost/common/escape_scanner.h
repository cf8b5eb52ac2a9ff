// The shape of escape sequences in a terminal's output, for the code that
// follows what output does to a terminal without drawing it: the shell
// bridge's record of the local terminal (term/screen_modes.h).
//
// It knows ESC with its intermediate bytes up to a final byte, CSI with its
// parameters up to a final byte, and the strings (OSC, DCS, SOS, PM, APC)
// up to BEL or ESC \. CAN and SUB cancel a sequence, ESC begins another one
// at any point, DEL is ignored inside a CSI, and a control byte inside a
// sequence acts as it would outside one. It keeps its place across chunks:
// each byte is stepped in and comes back with what it turned out to be, so
// the caller acts only on the sequences it follows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace devhost {

class EscapeScanner {
 public:
  enum class Byte {
    Text,         // acts on its own: text, or a control byte (one inside a sequence too)
    Sequence,     // within a sequence or string, or a CAN or SUB that cancelled one
    EscapeFinal,  // ends an ESC sequence: sequence() holds its intermediate bytes
    CsiFinal,     // ends a CSI: sequence() holds its parameter and intermediate bytes
  };

  Byte step(char c);
  // Between sequences: every byte up to the next ESC steps in as Text.
  bool betweenSequences() const { return state_ == State::Text; }

  // The bytes between the introducer and the final byte just stepped.
  std::string_view sequence() const { return seq_; }
  // The sequence just ended had more of them than a program sends on
  // purpose; sequence() holds only the first ones.
  bool tooLong() const { return tooLong_; }

 private:
  enum class State { Text, Escape, Csi, String, StringEscape };
  void begin(State next);
  void add(char c);

  State state_ = State::Text;
  std::string seq_;
  bool tooLong_ = false;
};

// Calls `f` with each decimal parameter of a CSI parameter list, -1 for a
// missing one; an item that is no number (or too large to be a mode) is
// passed over.
template <class F>
void eachParameter(std::string_view list, F&& f) {
  while (true) {
    const size_t semi = list.find(';');
    const std::string_view item = list.substr(0, semi);
    int n = item.empty() ? -1 : 0;
    for (const char c : item) {
      if (c < '0' || c > '9' || n > 100000) {
        n = -2;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (n != -2) f(n);
    if (semi == std::string_view::npos) return;
    list.remove_prefix(semi + 1);
  }
}

}  // namespace devhost
