// posix_spawn does the fork and exec: it resets the signal dispositions and
// mask in the child and, with POSIX_SPAWN_SETSID, starts the new session
// before the file actions run, so opening the slave without O_NOCTTY makes
// it the controlling terminal without any code of ours after the fork.
#include "e2e/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/spawn.h"
#include "base/strings.h"

namespace e2e {
namespace {

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fields of /proc/<pid>/stat after the parenthesised command name, which
// may itself hold blanks and parentheses.
std::vector<std::string> statFields(pid_t pid) {
  const std::string s = readSmallFile(fmt::format("/proc/{}/stat", pid));
  const size_t close = s.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream in(s.substr(close + 1));
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace

int64_t monoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

base::Result<Child> Child::start(const Spawn& s) {
  std::vector<char*> cargv = base::cStringArray(s.argv), cenv = base::cStringArray(s.env);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (!s.ttyPath.empty()) {
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&fa, 0, s.ttyPath.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  } else {
    const int fds[3] = {s.in, s.out, s.err};
    for (int target = 0; target < 3; ++target) {
      if (fds[target] >= 0) posix_spawn_file_actions_adddup2(&fa, fds[target], target);
      else posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_RDWR, 0);
    }
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::fail(base::pathError("fork/exec", s.argv[0], rc));
  Child c;
  c.pid_ = pid;
  c.reaped_ = false;
  return c;
}

Child::Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), reaped_(std::exchange(o.reaped_, true)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (!reaped_) reap(true);
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, true);
  }
  return *this;
}

Child::~Child() {
  if (!reaped_) reap(true);
}

bool Child::waitExited(std::chrono::milliseconds limit) {
  if (reaped_) return true;
  const auto until = Clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
      return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

int Child::reap(bool kill) {
  if (reaped_) return 0;
  if (kill) ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return st;
}

void Child::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

namespace {

// utime + stime in clock ticks from the fields of a stat file.
int64_t ticksOf(const std::vector<std::string>& f) {
  if (f.size() < 13) return 0;
  return base::parseInt64(f[11]).value_or(0) + base::parseInt64(f[12]).value_or(0);
}

}  // namespace

std::optional<int64_t> cpuNs(pid_t pid) {
  const std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  int64_t sum = 0, liveTicks = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    std::istringstream in(readSmallFile(task + "/schedstat"));
    int64_t ns = 0;
    if (in >> ns) sum += ns;
    const std::string stat = readSmallFile(task + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    liveTicks += ticksOf(f);
  }
  ::closedir(d);
  // Threads that have ended are gone from task/ but still in the process's
  // own total, in clock ticks: a session's drain thread ends with its
  // output, before the figures are read.
  const int64_t gone = ticksOf(statFields(pid)) - liveTicks;
  if (gone > 0) sum += gone * 1'000'000'000 / ::sysconf(_SC_CLK_TCK);
  return sum;
}

std::optional<int64_t> pageFaults(pid_t pid) {
  // After the name: minflt is the 8th field, majflt the 10th.
  const auto f = statFields(pid);
  if (f.size() < 10) return std::nullopt;
  auto minor = base::parseInt64(f[7]), major = base::parseInt64(f[9]);
  if (!minor || !major) return std::nullopt;
  return *minor + *major;
}

std::string commName(pid_t pid) {
  std::string s = readSmallFile(fmt::format("/proc/{}/comm", pid));
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::vector<pid_t> descendants(pid_t root, const std::string& comm) {
  std::map<pid_t, pid_t> parent;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return {};
  while (const dirent* e = ::readdir(d)) {
    auto pid = base::parseInt64(e->d_name);
    if (!pid) continue;
    auto f = statFields(static_cast<pid_t>(*pid));
    // After the name: state, then the parent's id.
    if (f.size() < 2) continue;
    if (auto pp = base::parseInt64(f[1])) parent[static_cast<pid_t>(*pid)] = static_cast<pid_t>(*pp);
  }
  ::closedir(d);
  std::vector<pid_t> out;
  for (const auto& [pid, pp] : parent) {
    pid_t up = pp;
    for (int hops = 0; hops < 64 && up > 1 && up != root; ++hops) {
      auto it = parent.find(up);
      up = it == parent.end() ? 0 : it->second;
    }
    if (up == root && pid != root && commName(pid).starts_with(comm)) out.push_back(pid);
  }
  return out;
}

base::Result<Pipe> Pipe::make() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::fail(base::prefix("pipe", base::Error::sys(errno)));
  Pipe out;
  out.read.reset(p[0]);
  out.write.reset(p[1]);
  return out;
}

base::Status runQuiet(std::vector<std::string> argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit) {
  Spawn s;
  s.argv = std::move(argv);
  s.env = env;
  auto c = Child::start(s);
  if (!c) return base::fail(c.error());
  if (!c->waitExited(limit))
    return base::fail(base::Error::make(fmt::format("{} still running after {} ms", s.argv[0], limit.count())));
  const int st = c->reap(false);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return base::fail(base::Error::make(fmt::format("{} failed with wait status {}", s.argv[0], st)));
  return {};
}

std::vector<std::string> inheritedEnv() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace e2e
