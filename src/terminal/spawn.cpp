// fork + exec of a session's shell.
//
// The parent blocks every signal around the fork so that no handler of the
// plugin can run in the child before the child has reset the dispositions;
// the child then restores defaults, empties its mask and sets itself up.
// A failing step writes {step, errno} into a close-on-exec pipe and exits;
// a successful exec closes the pipe, which the parent reads as success.
#include "terminal/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "terminal/pty_linux.h"
#include "terminal/types.h"

namespace terminal {
namespace {

enum class step : int { setup = 1, setsid, controlling, chdir, exec };

struct childReport {
  int stepCode = 0;
  int err = 0;
};

// Everything the child touches, built before the fork.
struct prepared {
  const char* path;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* dir;
  int tty;
  int maxFD;  // for closing descriptors where close_range is missing
};

std::vector<char*> cArray(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

int maxDescriptor() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1 << 20)
    return static_cast<int>(rl.rlim_cur);
  return 1 << 16;
}

// --- the child: async-signal-safe calls only from here on

[[noreturn]] void report(int pipeFD, step s) {
  const childReport r{static_cast<int>(s), errno};
  (void)!::write(pipeFD, &r, sizeof r);
  ::_exit(127);
}

// A descriptor at 0..2 would be overwritten by the dup2s below; move it.
int aboveStdio(int fd) { return fd > 2 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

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
  pipeFD = aboveStdio(pipeFD);
  if (pipeFD < 0) ::_exit(127);
  const int tty = aboveStdio(p.tty);
  if (tty < 0) report(pipeFD, step::setup);
  if (::setsid() < 0) report(pipeFD, step::setsid);
  for (int target = 0; target <= 2; ++target)
    if (::dup2(tty, target) < 0) report(pipeFD, step::setup);
  if (::ioctl(0, TIOCSCTTY, 1) < 0) report(pipeFD, step::controlling);
  closeFrom3Except(pipeFD, p.maxFD);
  if (::chdir(p.dir) < 0) report(pipeFD, step::chdir);
  ::execve(p.path, p.argv.data(), p.envp.data());
  report(pipeFD, step::exec);
}

// --- the parent

Error stepError(const spawnRequest& req, const childReport& r) {
  switch (static_cast<step>(r.stepCode)) {
    case step::setsid: return base::prefix("setsid", Error::sys(r.err));
    case step::controlling: return base::prefix("设置控制终端", Error::sys(r.err));
    case step::chdir: return base::pathError("chdir", req.dir, r.err);
    case step::exec: return base::pathError("exec", req.path, r.err);
    default: return base::prefix("准备子进程", Error::sys(r.err));
  }
}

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

Result<pid_t> spawnChild(const spawnRequest& req) {
  const prepared p{req.path.c_str(), cArray(req.argv), cArray(req.env), req.dir.c_str(), req.tty,
                   maxDescriptor()};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return base::fail(base::prefix("pipe", Error::sys(errno)));
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) childMain(p, writeEnd.get());
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::fail(base::prefix("fork", Error::sys(forkErr)));

  writeEnd.reset();
  childReport r;
  if (readReport(readEnd.get(), r)) {
    reap(pid);
    return base::fail(stepError(req, r));
  }
  return pid;
}

}  // namespace terminal
