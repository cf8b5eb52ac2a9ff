#include "devhost/common/state_dir_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"

namespace devhost {

namespace {

// The directories of the state directory that the plugin fills: the
// shells' home and the history files.
constexpr std::string_view kStateSubdirs[] = {"home", "history"};

// As the kernel's own bound on the links of one lookup.
constexpr int kMaxLinks = 40;

mode_t forbiddenBits(DirRule rule) { return rule == DirRule::NoWrites ? 022 : 077; }

std::string ruleText(DirRule rule) {
  return rule == DirRule::NoWrites ? "not writable by group or others" : "closed to group and others";
}

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::getuid(); }

// What is wrong with `st` as the directory itself, or empty.
std::string fault(const struct stat& st, DirRule rule) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (st.st_uid != ::getuid()) return fmt::format("it belongs to user id {}", st.st_uid);
  if ((st.st_mode & forbiddenBits(rule)) != 0)
    return fmt::format("its mode {:04o} {}", st.st_mode & 07777,
                       rule == DirRule::NoWrites ? "lets group or others write" : "opens it to group or others");
  return "";
}

// What is wrong with `st` as a directory on the way, or empty.
std::string wayFault(const struct stat& st) {
  if (!trustedOwner(st.st_uid)) return fmt::format("belongs to user id {}", st.st_uid);
  if (S_ISDIR(st.st_mode) && (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fmt::format("has mode {:04o}: group or others may write in it, and it is not sticky", st.st_mode & 07777);
  return "";
}

base::Error notPrivate(const std::string& path, const std::string& why, DirRule rule) {
  return base::Error::make(fmt::format(
      "{} is not a private directory of this user: {} (it must be a real directory owned by user id {}, {})", path, why,
      ::getuid(), ruleText(rule)));
}

base::Error notSafe(const std::string& path, const std::string& dir, const std::string& why) {
  return base::Error::make(fmt::format(
      "{} is not safe from other users: {} {} (each directory above it must belong to root or user id {} and be "
      "writable by no one else, unless it is sticky)",
      path, dir, why, ::getuid()));
}

std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Checks that `fd`, a state subdirectory at `path`, holds only entries of
// this user that no one else may write.
base::Status checkEntries(int fd, const std::string& path) {
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return base::fail(base::pathError("open", path, errno));
  base::UniqueDir dir(::fdopendir(own));  // which owns `own` from here
  if (!dir) {
    const int err = errno;
    ::close(own);
    return base::fail(base::pathError("fdopendir", path, err));
  }
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    std::string why;
    if (st.st_uid != ::getuid()) why = fmt::format("it belongs to user id {}", st.st_uid);
    else if (!S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0)
      why = fmt::format("its mode {:04o} lets group or others write", st.st_mode & 07777);
    if (!why.empty())
      return base::fail(base::Error::make(
          fmt::format("{} may be changed by another user: {} (what {} holds must belong to user id {} and be "
                      "writable by it alone)",
                      base::joinPath(path, name), why, path, ::getuid())));
  }
  return {};
}

// Opens `name` in `parent` as a state subdirectory, made when missing.
base::Result<base::UniqueFd> openSubdir(int parent, const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return base::fail(base::pathError("mkdir", path, errno));
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::fail(notPrivate(path, base::errnoText(errno), DirRule::NoWrites));
  base::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd && ::fstat(fd.get(), &st) != 0) fd.reset();
  if (!fd && !S_ISLNK(st.st_mode) && S_ISDIR(st.st_mode)) return base::fail(base::pathError("open", path, errno));
  if (const std::string why = fault(st, DirRule::NoWrites); !why.empty())
    return base::fail(notPrivate(path, why, DirRule::NoWrites));
  return fd;
}

}  // namespace

base::Result<base::UniqueFd> openOwnDir(const std::string& path, DirRule rule) {
  std::vector<base::UniqueFd> way;  // the open directories, "/" first
  way.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!way.back()) return base::fail(base::pathError("open", "/", errno));
  std::vector<std::string> names = {"/"};  // of `way`, for messages
  struct stat st {};
  if (::fstat(way.back().get(), &st) != 0) return base::fail(base::pathError("stat", "/", errno));
  if (const std::string why = wayFault(st); !why.empty()) return base::fail(notSafe(path, "/", why));

  std::deque<std::string> left = components(path);
  int links = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.front());
    left.pop_front();
    const bool last = left.empty();
    if (name == "..") {
      if (way.size() > 1) way.pop_back(), names.pop_back();
      continue;
    }
    const std::string at = base::joinPath(names.back(), name);
    const int parent = way.back().get();
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return base::fail(last ? notPrivate(path, base::errnoText(errno), rule) : base::pathError("stat", at, errno));
    if (S_ISLNK(st.st_mode) && !last) {
      if (const std::string why = wayFault(st); !why.empty()) return base::fail(notSafe(path, at, why));
      if (++links > kMaxLinks) return base::fail(base::pathError("open", path, ELOOP));
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(parent, name.c_str(), target.data(), target.size());
      if (n < 0) return base::fail(base::pathError("readlink", at, errno));
      target.resize(static_cast<size_t>(n));
      auto more = components(target);
      left.insert(left.begin(), more.begin(), more.end());
      if (target.starts_with('/')) way.resize(1), names.resize(1);
      continue;
    }
    if (last) {
      if (const std::string why = fault(st, rule); !why.empty()) return base::fail(notPrivate(path, why, rule));
    } else if (!S_ISDIR(st.st_mode)) {
      return base::fail(base::pathError("open", at, ENOTDIR));
    }
    base::UniqueFd fd(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return base::fail(base::pathError("open", at, errno));
    // What was opened is what is checked, whatever the name points to now.
    if (::fstat(fd.get(), &st) != 0) return base::fail(base::pathError("stat", at, errno));
    const std::string why = last ? fault(st, rule) : wayFault(st);
    if (!why.empty()) return base::fail(last ? notPrivate(path, why, rule) : notSafe(path, at, why));
    way.push_back(std::move(fd));
    names.push_back(at);
  }
  if (way.size() == 1) return base::fail(notPrivate(path, "it is the root directory", rule));
  return std::move(way.back());
}

base::Result<base::UniqueFd> prepareStateDir(const std::string& stateDir) {
  if (auto st = base::mkdirAll(stateDir, 0700); !st) return base::fail(st.error());
  auto dir = openOwnDir(stateDir, DirRule::NoWrites);
  if (!dir) return base::fail(dir.error());
  for (const std::string_view sub : kStateSubdirs) {
    const std::string path = base::joinPath(stateDir, sub);
    auto fd = openSubdir(dir->get(), path);
    if (!fd) return base::fail(fd.error());
    if (auto st = checkEntries(fd->get(), path); !st) return base::fail(st.error());
  }
  return dir;
}

}  // namespace devhost
