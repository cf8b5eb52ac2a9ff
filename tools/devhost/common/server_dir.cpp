#include "devhost/common/server_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "devhost/common/state_dir_check.h"

namespace devhost {

namespace {

constexpr std::string_view kSocketName = "server.sock";
constexpr std::string_view kLockName = "server.lock";

// The lock is held for moments (a connect, a server's last steps), so a
// short pause between tries costs nothing; flock offers no descriptor to
// poll.
constexpr auto kLockRetry = std::chrono::milliseconds(5);

base::Result<base::UniqueFd> openLockFile(const ServerDir& dir) {
  const std::string path = dir.lockPath();
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  return fd;
}

}  // namespace

std::string serverDirPath() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && x[0] == '/') return base::joinPath(x, "tirn-devhost");
  return fmt::format("/tmp/tirn-devhost-{}", ::getuid());
}

std::string serverLogPath(std::string_view stateDir) { return base::joinPath(stateDir, "server.log"); }

std::string absolutePath(std::string_view path) {
  if (path.starts_with('/')) return base::cleanPath(path);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return base::cleanPath(path);
  cwd.resize(std::strlen(cwd.c_str()));
  return base::joinPath(cwd, path);
}

base::Result<ServerDir> ServerDir::open() {
  std::string path = serverDirPath();
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(base::pathError("mkdir", path, errno));
  if (auto fd = openOwnDir(path, DirRule::NoAccess); !fd) return base::fail(fd.error());
  return ServerDir(std::move(path));
}

std::string ServerDir::socketPath() const { return base::joinPath(path_, kSocketName); }
std::string ServerDir::lockPath() const { return base::joinPath(path_, kLockName); }

base::Result<ServerLock> ServerLock::take(const ServerDir& dir, std::chrono::milliseconds limit) {
  auto fd = openLockFile(dir);
  if (!fd) return base::fail(fd.error());
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return ServerLock(std::move(*fd));
    if (errno != EWOULDBLOCK && errno != EINTR) return base::fail(base::pathError("flock", dir.lockPath(), errno));
    if (std::chrono::steady_clock::now() >= end)
      return base::fail(base::Error::make(
          fmt::format("{} stayed locked for {} s (another tirn-devhost is starting or stopping the server)",
                      dir.lockPath(), limit.count() / 1000)));
    std::this_thread::sleep_for(kLockRetry);
  }
}

base::Result<std::optional<ServerLock>> ServerLock::tryTake(const ServerDir& dir) {
  auto fd = openLockFile(dir);
  if (!fd) return base::fail(fd.error());
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return std::optional<ServerLock>(ServerLock(std::move(*fd)));
  if (errno == EWOULDBLOCK || errno == EINTR) return std::optional<ServerLock>();
  return base::fail(base::pathError("flock", dir.lockPath(), errno));
}

base::Result<base::UniqueFd> dialServer(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::fail(base::pathError("dial unix", path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(base::prefix("socket", base::Error::sys(errno)));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return base::fail(base::pathError("dial unix", path, errno));
  return fd;
}

base::Result<PeerCred> peerCred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return base::fail(base::prefix("SO_PEERCRED", base::Error::sys(errno)));
  return PeerCred{cred.pid, cred.uid};
}

}  // namespace devhost
