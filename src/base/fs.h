// File-system helpers shared by every module: the owned descriptor that
// every open file lives in, the owned directory stream, reading a whole
// file, directory creation with parents, and the test for a directory
// private to this user.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// An owned file descriptor: closed exactly once, when its owner goes away,
// so no failure path can leak one into a child process.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd` (-1 for none).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the held descriptor, if any, and takes `fd` instead; close errors
  // are ignored (the descriptor is gone either way on Linux).
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports close's result (0, or -1 with errno set), for
  // callers to whom a failed close means lost data.
  int close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// Closes a directory stream: the deleter of UniqueDir.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
// An owned directory stream (opendir, fdopendir), closed exactly once.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Reads `fd` from where it stands to its end; errors read "read <path>: …".
// Reading stops once more than `maxBytes` have come, so a caller that bounds
// a file tells one too large by the size it gets.
Result<std::string> readAll(int fd, std::string_view path, size_t maxBytes = SIZE_MAX);
// Opens `path` (never as a controlling terminal) and reads it as readAll
// does; a failed open reads "open <path>: …".
Result<std::string> readFile(const std::string& path, size_t maxBytes = SIZE_MAX);

// Creates `path` and every missing parent, each new directory with `mode`
// (the umask applies). An existing directory is accepted as it is, also one
// made by someone else meanwhile; an existing non-directory fails with
// "mkdir <path>: not a directory".
Status mkdirAll(const std::string& path, mode_t mode);

// True when `path` is a real directory (not a symbolic link) owned by this
// process's real user with no permission bits for group or others.
bool isPrivateDir(const std::string& path);

}  // namespace base
