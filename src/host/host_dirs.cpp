#include "host/host_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/strings.h"

namespace host {

namespace {

constexpr const char* kLockName = "host.lock";
constexpr const char* kLockMaking = "host.lock.new";

// The directory `name` in `parent` is this user's and its lock is free.
bool stale(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return false;
  base::UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  base::UniqueFd lock(::openat(dir.get(), kLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

base::Result<base::UniqueFd> lockHostDir(const std::string& dir) {
  const std::string making = base::joinPath(dir, kLockMaking), done = base::joinPath(dir, kLockName);
  base::UniqueFd fd(::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::pathError("open", making, errno));
  if (::flock(fd.get(), LOCK_EX) != 0) return base::fail(base::pathError("flock", making, errno));
  if (::rename(making.c_str(), done.c_str()) != 0) return base::fail(base::pathError("rename", making, errno));
  return fd;
}

size_t sweepStaleHostDirs(const std::string& parent) {
  base::UniqueDir d(::opendir(parent.c_str()));
  if (!d) return 0;
  size_t removed = 0;
  while (const dirent* e = ::readdir(d.get())) {
    if (!std::string_view(e->d_name).starts_with(kHostDirPrefix) || !stale(::dirfd(d.get()), e->d_name)) continue;
    std::error_code ec;
    removed += std::filesystem::remove_all(base::joinPath(parent, e->d_name), ec) > 0 && !ec;
  }
  return removed;
}

}  // namespace host
