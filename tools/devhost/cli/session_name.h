// The names people give sessions (new -s NAME, rename N NAME), which
// attach, kill and rename take beside numbers and ids. A name is 1 to 32
// ASCII letters, digits, '-', '_' and '.', beginning with a letter: so it
// is never read as a number or an option, needs no quoting in a shell, and
// fits a column of ls; and it never has the shape of a session id ("t-"
// and 16 hex digits), which a target is matched against first.
#pragma once

#include <string_view>

#include "base/error.h"

namespace devhost {

inline constexpr size_t kMaxSessionName = 32;

// Fails with a message for a person that says what a name may hold.
[[nodiscard]] base::Status checkSessionName(std::string_view name);

}  // namespace devhost
