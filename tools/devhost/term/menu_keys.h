// The keys for the line editor of the session list, out of the bytes a
// terminal sends: the arrows, function keys, Home and the like, and Alt with
// a key come as escape sequences, which the list has no use for. They are
// dropped whole rather than typed as text ("[A" for the up arrow), also when
// a sequence is split across reads. An Escape that ends a read is the Esc
// key itself, and is dropped too.
#pragma once

#include <string>
#include <string_view>

namespace devhost {

class MenuKeys {
 public:
  // The bytes of `typed` that belong to no escape sequence.
  std::string feed(std::string_view typed);

 private:
  enum class State { Text, Escape, Csi, Ss3 };
  State state_ = State::Text;
};

}  // namespace devhost
