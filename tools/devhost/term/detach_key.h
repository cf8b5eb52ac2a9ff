// The keys of an attached session: the escape key (Ctrl-] unless the
// person chose another) followed by d detaches, by s shows the list of
// sessions.
//
// Ctrl-] is the old telnet escape and means nothing to common shells beyond
// readline's rarely used character search; a second key after it makes a
// stray escape key harmless. The escape key twice sends it once; followed
// by any other key it sends both. The two keys may arrive in separate
// reads. With no escape key (none) every byte goes to the session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace devhost {

inline constexpr char kEscapeKey = 0x1d;  // Ctrl-]
inline constexpr char kDetachKey = 'd';
inline constexpr char kMenuKey = 's';

// An escape key as a person writes it: "^]" or "^a" (a caret and the key
// that Ctrl goes with, in either case), the control byte itself, or "none"
// (nullopt). Escape itself (^[) is refused, since every arrow and function
// key begins with it.
base::Result<std::optional<char>> parseEscapeKey(std::string_view text);
// How the help and the messages name it: "Ctrl-]", "Ctrl-a".
std::string escapeKeyName(char key);

class DetachKeyScanner {
 public:
  explicit DetachKeyScanner(std::optional<char> escape = kEscapeKey) : escape_(escape) {}

  struct Keys {
    std::string send;     // the bytes for the shell
    bool detach = false;  // the detach key came (bytes after it are dropped)
    bool menu = false;    // the list key came (bytes after it are dropped)
  };
  Keys feed(std::string_view typed);

 private:
  std::optional<char> escape_;
  bool escaped_ = false;
};

}  // namespace devhost
