#include "plugin/ping.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "base/strings.h"

namespace plugin {

int64_t rssKB() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  std::istringstream in(std::string(buf, static_cast<size_t>(n)));
  std::string size, resident;
  if (!(in >> size >> resident)) return 0;
  auto pages = base::parseInt64(resident);
  if (!pages) return 0;
  return *pages * ::sysconf(_SC_PAGESIZE) / 1024;
}

int64_t liveThreads() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 1;
  int64_t n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n < 1 ? 1 : n;
}

statusResult pingResult(const base::Time& startedAt) {
  statusResult r;
  r.Status = "ready";
  r.UptimeS = std::chrono::duration_cast<std::chrono::seconds>(base::sub(base::now(), startedAt)).count();
  r.Goroutines = liveThreads();
  r.RSSKB = rssKB();
  return r;
}

}  // namespace plugin
