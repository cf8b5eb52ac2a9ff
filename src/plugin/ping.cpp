#include "plugin/ping.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "base/fs.h"
#include "base/strings.h"

namespace plugin {
namespace {

// Both /proc files are opened once and re-read in place: opening them costs
// more than the rest of a ping together.
int statmFD() {
  static const base::UniqueFd fd(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  return fd.get();
}

DIR* taskDir() {
  static const base::UniqueDir dir(::opendir("/proc/self/task"));
  return dir.get();
}

}  // namespace

int64_t rssKB() {
  char buf[256];
  const ssize_t n = statmFD() < 0 ? -1 : ::pread(statmFD(), buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  std::istringstream in(std::string(buf, static_cast<size_t>(n)));
  std::string size, resident;
  if (!(in >> size >> resident)) return 0;
  auto pages = base::parseInt64(resident);
  if (!pages) return 0;
  return *pages * ::sysconf(_SC_PAGESIZE) / 1024;
}

int64_t liveThreads() {
  DIR* d = taskDir();
  if (d == nullptr) return 1;
  ::rewinddir(d);
  int64_t n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  return n < 1 ? 1 : n;
}

StatusResult pingResult(const base::Time& startedAt) {
  StatusResult r;
  r.Status = "ready";
  r.UptimeS = std::chrono::duration_cast<std::chrono::seconds>(base::sub(base::now(), startedAt)).count();
  r.Goroutines = liveThreads();
  r.RSSKB = rssKB();
  return r;
}

}  // namespace plugin
