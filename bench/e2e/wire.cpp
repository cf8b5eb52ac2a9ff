#include "e2e/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace e2e {

std::string framed(std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(payload.size() + 4);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  out.append(payload);
  return out;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool readFull(int fd, char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    const ssize_t got = ::read(fd, buf + have, n - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

bool readFrame(int fd, std::string& out) {
  unsigned char h[4];
  if (!readFull(fd, reinterpret_cast<char*>(h), 4)) return false;
  const size_t n = size_t{h[0]} << 24 | size_t{h[1]} << 16 | size_t{h[2]} << 8 | size_t{h[3]};
  out.resize(n);
  return readFull(fd, out.data(), n);
}

}  // namespace e2e
