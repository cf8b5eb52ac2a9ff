#include "devhost/common/state_dir_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"

namespace devhost {

namespace {

// The directories of the state directory that the plugin fills: the
// shells' home and the history files.
constexpr std::string_view kStateSubdirs[] = {"home", "history"};

mode_t forbiddenBits(DirRule rule) { return rule == DirRule::NoWrites ? 022 : 077; }

std::string ruleText(DirRule rule) {
  return rule == DirRule::NoWrites ? "not writable by group or others" : "closed to group and others";
}

// What is wrong with `st` for `rule`, or empty.
std::string fault(const struct stat& st, DirRule rule) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (st.st_uid != ::getuid()) return fmt::format("it belongs to user id {}", st.st_uid);
  if ((st.st_mode & forbiddenBits(rule)) != 0)
    return fmt::format("its mode {:04o} {}", st.st_mode & 07777,
                       rule == DirRule::NoWrites ? "lets group or others write" : "opens it to group or others");
  return "";
}

}  // namespace

base::Status checkOwnDir(const std::string& path, DirRule rule) {
  struct stat st {};
  std::string why;
  if (::lstat(path.c_str(), &st) != 0) why = base::errnoText(errno);
  else why = fault(st, rule);
  if (why.empty()) return {};
  return base::fail(base::Error::make(fmt::format(
      "{} is not a private directory of this user: {} (it must be a real directory owned by user id {}, {})", path, why,
      ::getuid(), ruleText(rule))));
}

base::Status prepareStateDir(const std::string& stateDir) {
  if (auto st = base::mkdirAll(stateDir, 0700); !st) return st;
  if (auto st = checkOwnDir(stateDir, DirRule::NoWrites); !st) return st;
  for (const std::string_view sub : kStateSubdirs) {
    const std::string path = base::joinPath(stateDir, sub);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(base::pathError("mkdir", path, errno));
    if (auto st = checkOwnDir(path, DirRule::NoWrites); !st) return st;
  }
  return {};
}

}  // namespace devhost
