#include "host/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/spawn.h"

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

// The texts of a failed start, as callers of Process have always seen them.
base::Error startError(const std::string& path, const base::SpawnFailure& f) {
  switch (f.step) {
    case base::SpawnStep::openNull: return base::pathError("open", "/dev/null", f.code);
    case base::SpawnStep::pipe: return base::prefix("pipe", base::Error::sys(f.code));
    default: return base::pathError("fork/exec", path, f.code);
  }
}

}  // namespace

std::string ExitStatus::text() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  std::string name = ::strsignal(signal);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + name;
}

base::Result<Process> Process::spawn(const SpawnOptions& opts) {
  base::SpawnRequest req;
  req.path = opts.path;
  req.argv.push_back(opts.path);
  req.argv.insert(req.argv.end(), opts.args.begin(), opts.args.end());
  req.env = opts.env;
  req.stdoutFd = opts.stdoutFd;
  req.stderrFd = opts.stderrFd;
  req.newSession = opts.newSession;
  auto pid = base::spawnChild(req);
  if (!pid) return base::fail(startError(opts.path, pid.error()));

  Process proc;
  proc.pid_ = *pid;
  proc.group_ = opts.newSession;
  // Until the child is reaped its id cannot be reused, so the pidfd names
  // this child for sure.
  proc.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  return proc;
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), group_(o.group_), pidfd_(std::move(o.pidfd_)), status_(o.status_) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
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
  // Unreaped, the id cannot have been reused, as a process's or a group's.
  if (pid_ > 0 && !status_) ::kill(group_ ? -pid_ : pid_, SIGKILL);
}

std::vector<std::string> currentEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void unsetEnv(std::vector<std::string>& env, std::string_view key) {
  std::erase_if(env, [&](const std::string& kv) {
    return kv.size() > key.size() && kv[key.size()] == '=' && kv.starts_with(key);
  });
}

void setEnv(std::vector<std::string>& env, std::string_view key, std::string_view value) {
  unsetEnv(env, key);
  env.push_back(fmt::format("{}={}", key, value));
}

}  // namespace host
