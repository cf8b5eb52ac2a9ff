// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
//
// decode skips "\r" and "\n" anywhere in the text; any other byte outside the
// alphabet, a length that is not a whole number of quanta, missing or
// misplaced padding fails with a
// message naming the input offset of the fault.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The length of the base64 text of `n` bytes.
constexpr size_t base64Len(size_t n) { return (n + 2) / 3 * 4; }

std::string base64Encode(std::string_view data);
void base64EncodeTo(std::string& out, std::string_view data);
Result<std::string> base64Decode(std::string_view text);

}  // namespace base
