// Double-quoted, escaped text: the "%q" of the error and log formats.
//
// quote writes `"`, then each character: \" \\ \a \b \f \n \r \t \v for those
// characters, printable Unicode as it is, other ASCII controls as \xNN,
// other characters as \uXXXX or \UXXXXXXXX, invalid bytes as \xNN, then `"`.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string quote(std::string_view s);

}  // namespace base
