#include "devhost/client/server_start.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "devhost/common/server_dir.h"
#include "devhost/common/state_dir_check.h"
#include "host/process.h"

namespace devhost {

const base::Error ErrNoServer = base::Error::sentinel("no server is running");

namespace {

using Clock = std::chrono::steady_clock;

// Another command may hold the lock while it starts a server, which can
// take the plugin's start and hello.
constexpr std::chrono::milliseconds kLockWait{30000};
// The server's own start: the plugin's start, its hello (the plugin gives
// it 2 s) and a margin for a loaded machine.
constexpr std::chrono::milliseconds kStartLimit{30000};
// The log is started afresh, the old one kept as server.log.old, when it
// has grown beyond this at a server's start.
constexpr off_t kLogKeep = 1 << 20;

std::string selfExe() {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) return "tirn-devhost";
  self.resize(static_cast<size_t>(n));
  return self;
}

// In the state directory `stateFd` that prepareStateDir() has checked,
// relative to it. A symbolic link at the log's name is refused rather
// than followed (O_NOFOLLOW fails with ELOOP), and so is anything but a
// regular file (the open does not wait for a FIFO's reader: O_NONBLOCK);
// the rotation renames names, never what they point to.
base::Result<base::UniqueFd> openLog(int stateFd, const std::string& stateDir) {
  const std::string path = serverLogPath(stateDir);
  const std::string name = path.substr(path.rfind('/') + 1), old = name + ".old";
  auto notRegular = [&] { return base::fail(base::Error::make(fmt::format("open {}: not a regular file", path))); };
  struct stat st {};
  if (::fstatat(stateFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return notRegular();
    // A log that cannot be moved aside grows on; the server starts all the same.
    if (S_ISREG(st.st_mode) && st.st_size > kLogKeep) (void)::renameat(stateFd, name.c_str(), stateFd, old.c_str());
  }
  base::UniqueFd fd(::openat(stateFd, name.c_str(),
                             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return notRegular();
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Everything the server writes on the pipe until it closes it.
base::Result<std::string> readWord(int fd) {
  std::string text;
  const auto until = Clock::now() + kStartLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0)
      return base::fail(
          base::Error::make(fmt::format("the server did not start within {} s", kStartLimit.count() / 1000)));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
      return base::fail(base::prefix("poll", base::Error::sys(errno)));
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return text;
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR && errno != EAGAIN) return base::fail(base::prefix("read", base::Error::sys(errno)));
  }
}

base::Status startServer(const PluginOptions& opts) {
  const std::string state = absolutePath(opts.stateDir);
  auto stateFd = prepareStateDir(state);
  if (!stateFd) return base::fail(stateFd.error());
  auto log = openLog(stateFd->get(), state);
  if (!log) return base::fail(log.error());
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::fail(base::prefix("pipe", base::Error::sys(errno)));
  base::UniqueFd wordRead(p[0]), wordWrite(p[1]);

  host::SpawnOptions so;
  so.path = selfExe();
  so.args = {"server", "--state", state, "--plugin", absolutePath(opts.plugin)};
  if (opts.pluginHome) so.args.emplace_back("--plugin-home");
  for (const auto& [name, value] : opts.settings) {
    so.args.emplace_back("--set");
    so.args.push_back(fmt::format("{}={}", name, value));
  }
  so.env = host::currentEnviron();
  so.stdoutFd = wordWrite.get();
  so.stderrFd = log->get();
  auto first = host::Process::spawn(so);
  if (!first) return base::fail(base::prefix("start the server", first.error()));
  wordWrite.reset();
  // The first process only forks and exits.
  if (auto st = first->wait(kStartLimit); !st) return base::fail(base::prefix("start the server", st.error()));

  auto word = readWord(wordRead.get());
  if (!word) return base::fail(word.error());
  const std::string_view said = base::trimSpace(*word);
  if (said == "ready") return {};
  if (said.empty())
    return base::fail(
        base::Error::make(fmt::format("the server ended while starting (its log: {})", serverLogPath(state))));
  return base::fail(base::Error::make(std::string(said)));
}

}  // namespace

base::Result<base::UniqueFd> reachServer(const PluginOptions& opts, Reach how) {
  auto dir = ServerDir::open();
  if (!dir) return base::fail(dir.error());
  auto lock = ServerLock::take(*dir, kLockWait);
  if (!lock) return base::fail(lock.error());
  const std::string sock = dir->socketPath();
  auto fd = dialServer(sock);
  if (fd) return fd;
  const int code = fd.error().errnoCode();
  if (code != ENOENT && code != ECONNREFUSED) return base::fail(fd.error());
  // Refused: the socket of a server that is gone. Nobody else removes it
  // while we hold the lock.
  if (code == ECONNREFUSED) ::unlink(sock.c_str());
  if (how == Reach::ExistingOnly) return base::fail(ErrNoServer);
  if (auto st = startServer(opts); !st) return base::fail(st.error());
  auto again = dialServer(sock);
  if (!again) return base::fail(base::prefix("connect to the new server", again.error()));
  return again;
}

}  // namespace devhost
