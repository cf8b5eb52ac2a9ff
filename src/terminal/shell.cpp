// The life of a session's shell: start, the waiter, and Close.
//
// Close hangs up before it kills. SIGKILL to the shell's process group
// alone would miss every `cmd &` of an interactive shell, which job control
// puts in a group of its own, and leave it running without a terminal. So
// Close first closes the master; the kernel turns that into a hang-up of
// the slave (SIGHUP to the shell as session leader, and at its exit to the
// foreground group), and the shell sends SIGHUP on to its jobs. Jobs that
// ignore it (nohup) survive, as after a logout. The shell gets a short grace
// (`hangupGrace`, shared by sessions closed together) to do so and exit,
// and the kill rounds follow.
//
// Why the waiter does not reap at once. A pid (and the process group id it
// names) returns to the system when its process is reaped; pid_max may be
// as small as 32768, so while an exited shell's session waits minutes for
// its Close the number can be handed to an unrelated process, which may then
// lead a group of its own. Signalling the old number after the reap could
// kill that stranger. Yet a shell that exited may leave background jobs in
// its group, and Close must still kill those. So the waiter only notices the
// exit (waitid with WNOWAIT, leaving a zombie that keeps both the pid and the
// group id reserved), records `exited` and fires `done`; the zombie is
// reaped under mu_ by whichever comes last: Close after its final kill, or
// the waiter when Close finished first (a shell that survived both kills).
// Every kill is sent under mu_ after checking `reaped`, so no kill can slip in
// after the reap.
#include "terminal/shell.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <ranges>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fs.h"

#include "base/spawn.h"
#include "base/strings.h"

namespace terminal {
namespace {

constexpr mode_t kHomeMode = 0700;
constexpr auto kFirstGrace = std::chrono::seconds(3);
constexpr auto kSecondGrace = std::chrono::seconds(1);

Error startError(std::string_view detail) { return base::wrap(ErrPTYIO, detail); }

Status prepareHome(const std::string& home) {
  if (base::trimSpace(home).empty()) return base::fail(startError("子 shell home 目录未配置"));
  if (auto s = base::mkdirAll(home, kHomeMode); !s)
    return base::fail(startError(fmt::format("创建 home 目录 {}: {}", home, s.error().text())));
  struct stat st {};
  const bool usable = ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                      (home != defaultHomeDir() || base::isPrivateDir(home));
  if (!usable) return base::fail(startError(fmt::format("home 目录不可用 {}", home)));
  return {};
}

// A failed step of the shell's start, in the words of this module.
Error spawnError(const base::SpawnRequest& req, const base::SpawnFailure& f) {
  switch (f.step) {
    case base::SpawnStep::pipe: return base::prefix("pipe", Error::sys(f.code));
    case base::SpawnStep::fork: return base::prefix("fork", Error::sys(f.code));
    case base::SpawnStep::setsid: return base::prefix("setsid", Error::sys(f.code));
    case base::SpawnStep::controlling: return base::prefix("设置控制终端", Error::sys(f.code));
    case base::SpawnStep::chdir: return base::pathError("chdir", req.dir, f.code);
    case base::SpawnStep::exec: return base::pathError("exec", req.path, f.code);
    default: return base::prefix("准备子进程", Error::sys(f.code));
  }
}

struct UserLookup {
  bool ok = false;
  std::string name;
};

// The name field of the /etc/passwd line for uid; nullopt without one.
std::optional<std::string> passwdName(uid_t uid) {
  std::ifstream in("/etc/passwd");
  const std::string want = std::to_string(uid);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (fields.size() < 3 && std::getline(ss, f, ':')) fields.push_back(f);
    if (fields.size() == 3 && fields[2] == want) return fields[0];
  }
  return std::nullopt;
}

UserLookup lookupUser() {
  if (auto name = passwdName(::getuid())) return {true, *name};
  // No account line: the process's own variables stand in, as they do for
  // containers that run under an id the image does not know.
  const char* user = std::getenv("USER");
  const char* home = std::getenv("HOME");
  if (user == nullptr || *user == '\0' || home == nullptr || *home == '\0') return {};
  return {true, user};
}

bool hasPrefix(const char* entry, std::string_view prefix) { return std::string_view(entry).starts_with(prefix); }

}  // namespace

std::string currentUser() {
  static const UserLookup cached = lookupUser();
  if (cached.ok && !cached.name.empty() && cached.name != "root") return cached.name;
  return fmt::format("uid-{}", ::getuid());
}

std::vector<std::string> childEnv(std::string_view id, std::string_view home, std::string_view user,
                                  std::string_view shell) {
  // COLUMNS and LINES would override the terminal's own size in curses
  // programs, which then keep the first size after every resize; the
  // pseudo-terminal carries the size, as under sshd and tmux.
  static constexpr std::string_view dropped[] = {
      "TIRN_PLUGIN_TOKEN=", "HOME=", "USER=", "LOGNAME=", "SHELL=", "PWD=", "COLUMNS=", "LINES="};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    bool drop = false;
    for (const auto p : dropped) drop = drop || hasPrefix(*e, p);
    if (!drop) env.emplace_back(*e);
  }
  env.push_back(fmt::format("HOME={}", home));
  env.push_back(fmt::format("USER={}", user));
  env.push_back(fmt::format("LOGNAME={}", user));
  env.push_back(fmt::format("SHELL={}", shell));
  env.push_back(fmt::format("PWD={}", home));
  env.emplace_back("TERM=xterm-256color");
  env.push_back(fmt::format("TIRN_TERMINAL_SESSION={}", id));
  return env;
}

std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (const std::string& entry : std::views::reverse(env)) {
    const std::string_view kv = entry;
    if (seen.insert(kv.substr(0, kv.find('='))).second) out.push_back(entry);
  }
  return {out.rbegin(), out.rend()};
}

void killGroup(int64_t p) {
  if (p <= 0) return;
  const auto pid = static_cast<pid_t>(p);
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

Result<std::shared_ptr<Session>> startSession(SessionStart start) {
  PTYPair& pair = start.pair;
  const auto failWith = [&pair](Error e) {
    pair.close();
    return base::fail(std::move(e));
  };
  if (auto s = setWinsize(pair.masterFD, start.cols, start.rows); !s)
    return failWith(startError("设置窗口大小: " + s.error().text()));
  if (auto s = prepareHome(start.home); !s) return failWith(s.error());

  base::SpawnRequest req;
  req.path = start.shell;
  req.argv.push_back(req.path);
  for (auto& a : shellArgs(start.shell)) req.argv.push_back(std::move(a));
  req.env = dedupEnv(childEnv(start.id, start.home, currentUser(), start.shell));
  req.dir = start.home;
  req.stdinFd = req.stdoutFd = req.stderrFd = pair.slave.get();
  req.newSession = true;
  req.controllingTty = pair.slave.get();
  auto pid = base::spawnChild(req);
  if (!pid)
    return failWith(startError(fmt::format("启动 shell {}: {}", start.shell, spawnError(req, pid.error()).text())));
  // The end of output is only seen once no descriptor of the slave is open
  // anywhere, this process included.
  pair.closeSlave();

  const std::string shell = start.shell;  // for the message below; start is moved
  auto s = std::make_shared<Session>(Session::Token{}, std::move(start), *pid);
  try {
    std::thread([self = s] { self->wait(); }).detach();
  } catch (const std::system_error& e) {
    // Without a waiter nobody would ever reap the shell: undo the start.
    killGroup(*pid);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::fail(startError(fmt::format("启动 shell {}: {}", shell, e.what())));
  }
  return s;
}

void Session::wait() {
  siginfo_t info{};
  bool gone = false;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    gone = true;  // reaped elsewhere (SIGCHLD ignored): the pid is no longer ours
    break;
  }
  {
    const base::MutexLock lk(mu_);
    exited_ = true;
    if (gone) reaped_ = true;
    else if (closeFinished_) reapLocked();
  }
  done_.fire();
}

Session::~Session() {
  if (exited_ && !reaped_) reapLocked();
}

void Session::reapLocked() {
  while (::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void Session::killLocked() {
  if (reaped_) return;
  ++killRounds_;
  killGroup(pid);
}

void Session::hangUp() {
  {
    const base::MutexLock lk(mu_);
    closed_ = true;
  }
  {
    // Reads and writes hold the lease while they use fd; after this nobody
    // will, since every path tests closed first. The last close of the
    // master hangs the slave up: SIGHUP to the shell, which leads the
    // session; what the shell writes from now on fails at once instead of
    // waiting for a reader that will never come.
    const base::WriterLock lease(fdLease_);
    if (!master_) return;
    master_.reset();
  }
  markEOF();
}

void Session::Close() { Close(std::chrono::steady_clock::now() + hangupGrace); }

void Session::Close(std::chrono::steady_clock::time_point graceEnd) {
  std::call_once(closeOnce_, [this, graceEnd] { closeNow(graceEnd); });
}

void Session::closeNow(std::chrono::steady_clock::time_point graceEnd) {
  hangUp();
  // A shell passes the hang-up on and exits within a few milliseconds; the
  // kills below then only reach what is left of its own process group.
  done_.waitUntil(graceEnd);
  {
    const base::MutexLock lk(mu_);
    killLocked();
  }
  if (!done_.waitFor(kFirstGrace)) {
    {
      const base::MutexLock lk(mu_);
      killLocked();
    }
    done_.waitFor(kSecondGrace);
  }
  const base::MutexLock lk(mu_);
  closeFinished_ = true;
  if (exited_ && !reaped_) reapLocked();
}

}  // namespace terminal
