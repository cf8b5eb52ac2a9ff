// The leanest possible use of the frame format (a 4-byte big-endian length,
// then the payload) on a blocking stream: no JSON, no deadlines, no checks
// beyond the length. The round-trip figures use it on both sides of the raw
// echo, and on the host side of the plugin's own figures, so that the two
// differ only in the serving process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace e2e {

// The payload with its length header in front.
std::string framed(std::string_view payload);
// Writes every byte; false on an error or a closed peer.
bool writeAll(int fd, std::string_view bytes);
// Reads exactly n bytes; false on an error or an early end.
bool readFull(int fd, char* buf, size_t n);
// Reads one frame's payload into `out` (its capacity is reused).
bool readFrame(int fd, std::string& out);

}  // namespace e2e
