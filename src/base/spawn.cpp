// fork + exec for every child of this project; the design is in spawn.h.
#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace base {
namespace {

struct childReport {
  int step = 0;
  int err = 0;
};

// Everything the child touches, built before the fork.
struct prepared {
  const char* path;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* dir;  // nullptr: stay where the parent is
  int stdio[3];
  bool newSession;
  int tty;
  int maxFD;  // for closing descriptors where close_range is missing
};

std::unexpected<SpawnFailure> failed(SpawnStep step, int code) { return std::unexpected(SpawnFailure{step, code}); }

int maxDescriptor() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1 << 20)
    return static_cast<int>(rl.rlim_cur);
  return 1 << 16;
}

// --- the child: async-signal-safe calls only from here on

[[noreturn]] void report(int pipeFD, SpawnStep s) {
  const childReport r{static_cast<int>(s), errno};
  (void)!::write(pipeFD, &r, sizeof r);
  ::_exit(127);
}

// A descriptor at 0..2 would be overwritten by the dup2s onto 0..2; move it.
int aboveStdio(int fd) { return fd > 2 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Dispositions first, while every signal is still blocked: only then can no
// handler of the parent run here.
void resetSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &sa, nullptr);  // EINVAL for reserved ones
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Closes every descriptor from 3 up except `keep` (the report pipe, which
// closes itself at exec). Falls back to a loop on kernels without
// close_range.
void closeFrom3Except(int keep, int maxFD) {
  const unsigned k = static_cast<unsigned>(keep);
  const bool below = k == 3 || ::close_range(3, k - 1, 0) == 0;
  if (below && ::close_range(k + 1, ~0U, 0) == 0) return;
  for (int fd = 3; fd < maxFD; ++fd)
    if (fd != keep) ::close(fd);
}

[[noreturn]] void childMain(const prepared& p, int pipeFD) {
  resetSignals();
  int stdio[3];
  for (int i = 0; i < 3; ++i) {
    stdio[i] = aboveStdio(p.stdio[i]);
    if (stdio[i] < 0) report(pipeFD, SpawnStep::descriptors);
  }
  const int tty = p.tty < 0 ? -1 : aboveStdio(p.tty);
  if (p.tty >= 0 && tty < 0) report(pipeFD, SpawnStep::descriptors);
  if (p.newSession && ::setsid() < 0) report(pipeFD, SpawnStep::setsid);
  for (int target = 0; target < 3; ++target)
    if (::dup2(stdio[target], target) < 0) report(pipeFD, SpawnStep::descriptors);
  if (tty >= 0 && ::ioctl(tty, TIOCSCTTY, 1) < 0) report(pipeFD, SpawnStep::controlling);
  closeFrom3Except(pipeFD, p.maxFD);
  if (p.dir != nullptr && ::chdir(p.dir) < 0) report(pipeFD, SpawnStep::chdir);
  ::execve(p.path, p.argv.data(), p.envp.data());
  report(pipeFD, SpawnStep::exec);
}

// --- the parent

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Reads the child's report: nothing (end of file) means the exec happened.
bool readReport(int fd, childReport& r) {
  char* out = reinterpret_cast<char*>(&r);
  size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = ::read(fd, out + got, sizeof r - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return got == sizeof r;
}

}  // namespace

std::vector<char*> cStringArray(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::expected<pid_t, SpawnFailure> spawnChild(const SpawnRequest& req) {
  UniqueFd devnull;
  if (req.stdinFd < 0 || req.stdoutFd < 0 || req.stderrFd < 0) {
    devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) return failed(SpawnStep::openNull, errno);
  }
  const auto orNull = [&devnull](int fd) { return fd >= 0 ? fd : devnull.get(); };
  const prepared p{req.path.c_str(),
                   cStringArray(req.argv),
                   cStringArray(req.env),
                   req.dir.empty() ? nullptr : req.dir.c_str(),
                   {orNull(req.stdinFd), orNull(req.stdoutFd), orNull(req.stderrFd)},
                   req.newSession,
                   req.controllingTty,
                   maxDescriptor()};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return failed(SpawnStep::pipe, errno);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  // The child's dup2s onto 0..2 must not overwrite its way to report.
  if (writeEnd.get() <= 2) {
    const int moved = ::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    writeEnd.reset(moved);
    if (!writeEnd) return failed(SpawnStep::pipe, err);
  }

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) childMain(p, writeEnd.get());
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return failed(SpawnStep::fork, forkErr);

  writeEnd.reset();
  childReport r;
  if (readReport(readEnd.get(), r)) {
    reap(pid);
    return failed(static_cast<SpawnStep>(r.step), r.err);
  }
  return pid;
}

}  // namespace base
