#include "host/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace host {

namespace {

ExitStatus decodeStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Puts `fd` at `target` in the child, without close-on-exec. Runs between
// fork and exec: async-signal-safe calls only.
bool placeFd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void execChild(char* const argv[], char* const envp[], int in, int out, int err, int report) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  if (placeFd(in, 0) && placeFd(out, 1) && placeFd(err, 2)) ::execve(argv[0], argv, envp);
  int code = errno;
  ssize_t ignored = ::write(report, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string ExitStatus::text() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  std::string name = ::strsignal(signal);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + name;
}

base::Result<Process> Process::spawn(const SpawnOptions& opts) {
  std::vector<std::string> argvS{opts.path};
  argvS.insert(argvS.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> envS = opts.env;
  std::vector<char*> argv = cStrings(argvS);
  std::vector<char*> envp = cStrings(envS);

  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return base::fail(base::pathError("open", "/dev/null", errno));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::fail(base::prefix("pipe", base::Error::sys(errno)));
  UniqueFd reportRead(p[0]), reportWrite(p[1]);

  const int out = opts.stdoutFd >= 0 ? opts.stdoutFd : devnull.get();
  const int err = opts.stderrFd >= 0 ? opts.stderrFd : devnull.get();
  pid_t pid = ::fork();
  if (pid < 0) return base::fail(base::pathError("fork/exec", opts.path, errno));
  if (pid == 0) execChild(argv.data(), envp.data(), devnull.get(), out, err, reportWrite.get());

  Process proc;
  proc.pid_ = pid;
  // Until the child is reaped its id cannot be reused, so the pidfd names
  // this child for sure.
  proc.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  reportWrite.reset();

  int code = 0;
  ssize_t got;
  do got = ::read(reportRead.get(), &code, sizeof code);
  while (got < 0 && errno == EINTR);
  if (got == sizeof code) {
    // The child is on its way to _exit: reap it now.
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    proc.status_ = decodeStatus(st);
    return base::fail(base::pathError("fork/exec", opts.path, code));
  }
  return proc;
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)), status_(o.status_) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    status_ = o.status_;
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  if (pid_ > 0 && !status_) {
    kill();
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  pidfd_.reset();
}

std::optional<ExitStatus> Process::poll() {
  if (status_ || pid_ <= 0) return status_;
  int st;
  pid_t r;
  do r = ::waitpid(pid_, &st, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decodeStatus(st);
  } else if (r < 0) {
    // Reaped elsewhere (SIGCHLD ignored, say): it is gone all the same, and
    // must never be signalled again.
    status_ = ExitStatus{};
  }
  return status_;
}

base::Result<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = poll()) return *s;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return base::fail(base::Error::make(fmt::format("process {} still running after {} ms", pid_, timeout.count())));
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(pause, left));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
}

void Process::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

std::vector<std::string> currentEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void unsetEnv(std::vector<std::string>& env, std::string_view key) {
  std::erase_if(env, [&](const std::string& kv) { return kv.size() > key.size() && kv[key.size()] == '=' && kv.starts_with(key); });
}

void setEnv(std::vector<std::string>& env, std::string_view key, std::string_view value) {
  unsetEnv(env, key);
  env.push_back(fmt::format("{}={}", key, value));
}

}  // namespace host
