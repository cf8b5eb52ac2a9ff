// The development host's own lines on standard error. Their text often
// carries what the plugin, a file or the command line said; report escapes
// everything in it that is not printable, so nothing from outside acts on
// the terminal (an ESC or C1 sequence would move the cursor, retitle the
// window or hide what follows).
#pragma once

#include <string_view>

namespace devhost {

// Prints "tirn-devhost: " and the message on standard error, one line.
void report(std::string_view message);

}  // namespace devhost
