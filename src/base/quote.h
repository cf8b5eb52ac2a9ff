// Double-quoted, escaped text: the <name, quoted> of error messages
// (error.h), the quoted values of log lines, and
// the same escapes for showing outside text on a terminal.
//
// quote writes `"`, then each character: \" \\ \a \b \f \n \r \t \v for those
// characters, printable characters (isPrintRune: by Unicode general category)
// as they are, every other character as \uXXXX below U+10000 and \UXXXXXXXX
// above, each invalid byte as \xNN, then `"`.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string quote(std::string_view s);

// The text with only what is not printable escaped, as quote escapes it, and
// no quotes added (`"` and `\` stay as they are). For a message that came
// from outside (another process, a file, the command line) on its way to a
// terminal, where a control or invisible character would act or hide instead
// of being read. Quoted text comes back unchanged.
std::string escapeUnprintable(std::string_view s);

}  // namespace base
