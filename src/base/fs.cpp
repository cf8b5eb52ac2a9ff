#include "base/fs.h"

#include <cerrno>
#include <sys/stat.h>

#include "base/strings.h"

namespace base {

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  const std::string parent = cleanPath(path + "/..");
  if (parent != path && parent != "." && parent != "/")
    if (auto s = mkdirAll(parent, mode); !s) return s;
  if (::mkdir(path.c_str(), mode) == 0) return {};
  const int err = errno;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(pathError("mkdir", path, err));
}

bool isPrivateDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace base
