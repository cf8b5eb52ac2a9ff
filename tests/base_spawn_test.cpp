// links: tirn_base
// The spawner every child of the project comes from: what a started child
// gets (signals, descriptors, directory, session) whatever state the parent
// is in, and that a failed start names its step and leaves no child behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/spawn.h"
#include "support/test_helpers.h"

namespace {

namespace fs = std::filesystem;

using testsupport::readFile;

// Descriptor number -> what it points to, for a process.
std::map<std::string, std::string> descriptorsOf(pid_t pid) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out[e.path().filename().string()] = fs::read_symlink(e.path(), ec).string();
  return out;
}

// The descriptors of pid once they equal `want`, or as they are after a
// bound: programs such as sleep open their locale files for a moment as they
// start, and what stays is what they were given.
std::map<std::string, std::string> settledDescriptors(pid_t pid, const std::map<std::string, std::string>& want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto fds = descriptorsOf(pid);
  while (fds != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fds = descriptorsOf(pid);
  }
  return fds;
}

int openDescriptors() { return static_cast<int>(descriptorsOf(::getpid()).size()); }

std::string pipeName(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); }

// Nothing left to reap: no child and no zombie of ours.
bool noChildren() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Reads until every writer has closed.
std::string drain(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) return out;
  }
}

struct Pipe {
  base::UniqueFd read, write;
  static Pipe make() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    return {base::UniqueFd(p[0]), base::UniqueFd(p[1])};
  }
};

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tirn-spawn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  base::SpawnRequest sleeper() {
    base::SpawnRequest req;
    req.path = "/bin/sleep";
    req.argv = {"sleep", "600"};
    return req;
  }

  fs::path dir;
};

TEST_F(SpawnTest, FailedStepIsNamedAndLeavesNoChild) {
  const std::string plain = (dir / "plain").string();
  std::ofstream(plain) << "not a program";
  struct Case {
    std::string path, workDir;
    base::SpawnStep step;
    int code;
  };
  const Case cases[] = {
      {"/nonexistent/prog", "", base::SpawnStep::exec, ENOENT},
      {plain, "", base::SpawnStep::exec, EACCES},
      {"/bin/true", (dir / "missing").string(), base::SpawnStep::chdir, ENOENT},
      {"/bin/true", plain, base::SpawnStep::chdir, ENOTDIR},
  };
  ASSERT_TRUE(noChildren());
  for (const auto& c : cases) {
    const int before = openDescriptors();
    base::SpawnRequest req;
    req.path = c.path;
    req.argv = {c.path};
    req.dir = c.workDir;
    auto pid = base::spawnChild(req);
    ASSERT_FALSE(pid) << c.path << " in " << c.workDir;
    EXPECT_EQ(pid.error().step, c.step) << c.path << " in " << c.workDir;
    EXPECT_EQ(pid.error().code, c.code) << c.path << " in " << c.workDir;
    EXPECT_TRUE(noChildren()) << c.path << " in " << c.workDir;
    EXPECT_EQ(openDescriptors(), before) << c.path << " in " << c.workDir;
  }
}

TEST_F(SpawnTest, ChildStartsCleanWhateverTheParentsState) {
  // The parent ignores one signal, blocks another and catches a third; it
  // also holds a descriptor without close-on-exec.
  struct sigaction ignore {
  }, catcher{}, oldInt{}, oldUsr1{};
  ignore.sa_handler = SIG_IGN;
  catcher.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &oldInt), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &catcher, &oldUsr1), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  base::UniqueFd stray(::dup(2));
  Pipe out = Pipe::make();

  auto req = sleeper();
  req.dir = dir.string();
  req.stdoutFd = out.write.get();
  auto pid = base::spawnChild(req);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ASSERT_TRUE(pid) << static_cast<int>(pid.error().step) << " " << pid.error().code;

  // The parent's mask is its own again.
  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGTERM), sigismember(&oldMask, SIGTERM));
  EXPECT_FALSE(sigismember(&now, SIGINT));

  // spawnChild returns only after the exec: what /proc shows is the program's start.
  const std::string status = readFile("/proc/" + std::to_string(*pid) + "/status");
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
  EXPECT_NE(status.find("SigCgt:\t0000000000000000"), std::string::npos) << status;
  const std::map<std::string, std::string> want{
      {"0", "/dev/null"}, {"1", pipeName(out.write.get())}, {"2", "/dev/null"}};
  EXPECT_EQ(settledDescriptors(*pid, want), want);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/cwd"), dir);
  EXPECT_NE(::getsid(*pid), *pid);  // no new session unless asked for
  killAndReap(*pid);
}

// The parent's own 1 and 2 are pipes here, so a request may name 0..2: the
// child must get each where asked, also swapped or shared.
TEST_F(SpawnTest, StandardDescriptorsGoWhereAsked) {
  struct Case {
    int out, err;
    std::string wantOnOne, wantOnTwo;  // what the pipes at the parent's 1 and 2 receive
  };
  const Case cases[] = {
      {1, 2, "out:hello\n", "err:hello\n"},
      {2, 1, "err:hello\n", "out:hello\n"},
      {1, 1, "out:hello\nerr:hello\n", ""},
  };
  for (const auto& c : cases) {
    Pipe in = Pipe::make(), one = Pipe::make(), two = Pipe::make();
    ASSERT_EQ(::write(in.write.get(), "hello\n", 6), 6);
    in.write.reset();
    base::SpawnRequest req;
    req.path = "/bin/sh";
    req.argv = {"sh", "-c", "read line; echo \"out:$line\"; echo \"err:$line\" >&2"};
    req.stdinFd = in.read.get();
    req.stdoutFd = c.out;
    req.stderrFd = c.err;

    // No assertion while the test's own output is redirected.
    base::UniqueFd savedOne(::fcntl(1, F_DUPFD_CLOEXEC, 3)), savedTwo(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    ::dup2(one.write.get(), 1);
    ::dup2(two.write.get(), 2);
    auto pid = base::spawnChild(req);
    ::dup2(savedOne.get(), 1);
    ::dup2(savedTwo.get(), 2);

    ASSERT_TRUE(pid) << static_cast<int>(pid.error().step) << " " << pid.error().code;
    int st = 0;
    ASSERT_EQ(::waitpid(*pid, &st, 0), *pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    one.write.reset();
    two.write.reset();
    EXPECT_EQ(drain(one.read.get()), c.wantOnOne) << c.out << "," << c.err;
    EXPECT_EQ(drain(two.read.get()), c.wantOnTwo) << c.out << "," << c.err;
  }
}

TEST_F(SpawnTest, NewSessionWithControllingTerminal) {
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  base::UniqueFd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave);

  auto req = sleeper();
  req.stdinFd = req.stdoutFd = req.stderrFd = slave.get();
  req.controllingTty = slave.get();
  // Without a session of its own the child cannot take a terminal.
  auto refused = base::spawnChild(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, base::SpawnStep::controlling);
  EXPECT_EQ(refused.error().code, EPERM);
  EXPECT_TRUE(noChildren());

  req.newSession = true;
  auto pid = base::spawnChild(req);
  ASSERT_TRUE(pid) << static_cast<int>(pid.error().step) << " " << pid.error().code;
  EXPECT_EQ(::getsid(*pid), *pid);
  EXPECT_EQ(::getpgid(*pid), *pid);
  pid_t ttySession = 0;
  ASSERT_EQ(::ioctl(master.get(), TIOCGSID, &ttySession), 0);
  EXPECT_EQ(ttySession, *pid);
  const std::string tty = ::ptsname(master.get());
  const std::map<std::string, std::string> want{{"0", tty}, {"1", tty}, {"2", tty}};
  EXPECT_EQ(settledDescriptors(*pid, want), want);
  killAndReap(*pid);
}

}  // namespace
