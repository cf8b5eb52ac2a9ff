// The keys of an attached session: Ctrl-] followed by d detaches, by s
// shows the list of sessions.
//
// Ctrl-] is the old telnet escape and means nothing to common shells beyond
// readline's rarely used character search; a second key after it makes a
// stray Ctrl-] harmless. Ctrl-] Ctrl-] sends one Ctrl-]; Ctrl-] followed
// by any other key sends both. The two keys may arrive in separate reads.
#pragma once

#include <string>
#include <string_view>

namespace devhost {

inline constexpr char kEscapeKey = 0x1d;  // Ctrl-]
inline constexpr char kDetachKey = 'd';
inline constexpr char kMenuKey = 's';

class DetachKeyScanner {
 public:
  struct Keys {
    std::string send;     // the bytes for the shell
    bool detach = false;  // the detach key came (bytes after it are dropped)
    bool menu = false;    // the list key came (bytes after it are dropped)
  };
  Keys feed(std::string_view typed);

 private:
  bool escaped_ = false;
};

}  // namespace devhost
