// Randomness from the operating system's cryptographic source, for the ids
// the process hands out: session ids and handshake request ids.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// `bytes` random bytes from getrandom, as 2 * `bytes` lower-case hex digits.
// Fails with the system error when the source fails.
Result<std::string> randomHex(size_t bytes);

}  // namespace base
