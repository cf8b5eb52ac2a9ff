// links: tirn_terminal tirn_base
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "terminal/pty_linux.h"
#include "terminal/types.h"

namespace terminal {
namespace {

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A raw pair: no line discipline processing, so bytes written to the slave
// arrive on the master as they are.
PTYPair rawPair() {
  auto p = openPTY();
  EXPECT_TRUE(p) << p.error().text();
  struct termios t {};
  ::tcgetattr(p->slave.get(), &t);
  ::cfmakeraw(&t);
  ::tcsetattr(p->slave.get(), TCSANOW, &t);
  return std::move(*p);
}

// Polls until the master has output waiting, within a bound.
void awaitReadable(int fd) {
  auto r = waitFD(fd, false, 5'000'000'000);
  ASSERT_TRUE(r && *r);
}

TEST(PTY, OpenGivesAConfiguredPair) {
  auto p = openPTY();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->masterFD, p->master.get());
  EXPECT_TRUE(::isatty(p->slave.get()));
  EXPECT_TRUE(::fcntl(p->masterFD, F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(::fcntl(p->slave.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(p->masterFD, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(p->slave.get(), F_GETFD) & FD_CLOEXEC);

  const int master = p->masterFD;
  p->closeSlave();
  EXPECT_FALSE(p->slave);
  EXPECT_NE(::fcntl(master, F_GETFD), -1);
  p->close();
  EXPECT_EQ(::fcntl(master, F_GETFD), -1);
  p->close();  // a second close is harmless
}

TEST(PTY, MissingMultiplexerLeavesNothingOpen) {
  const int before = openDescriptors();
  auto p = openPTYAt("/nonexistent/ptmx");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "打开 /nonexistent/ptmx: open /nonexistent/ptmx: no such file or directory");
  EXPECT_TRUE(p.error().isErrno(ENOENT));
  EXPECT_EQ(openDescriptors(), before);
}

TEST(PTY, ControlRequests) {
  auto bad = ioctl(-1, TIOCGWINSZ, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad file descriptor");

  int pipeFDs[2];
  ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
  base::UniqueFd r(pipeFDs[0]), w(pipeFDs[1]);
  auto notTTY = setWinsize(r.get(), 80, 24);
  ASSERT_FALSE(notTTY);
  EXPECT_EQ(notTTY.error().text(), "inappropriate ioctl for device");

  auto p = openPTY();
  ASSERT_TRUE(p);
  ASSERT_TRUE(setWinsize(p->masterFD, 120, 40));
  struct winsize ws {};
  ASSERT_EQ(::ioctl(p->slave.get(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_col, 120);
  EXPECT_EQ(ws.ws_row, 40);
  EXPECT_EQ(ws.ws_xpixel, 0);
  EXPECT_EQ(ws.ws_ypixel, 0);
}

TEST(PTY, WaitsAndReadsTakeAnyDescriptorNumber) {
  // Numbers past 1023, where a select set ends, work as any other; only a
  // negative one or one that is not open fails.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max < 5001) GTEST_SKIP() << "descriptor limit below 5001";
  struct rlimit raised = old;
  raised.rlim_cur = std::max<rlim_t>(old.rlim_cur, 5001);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  PTYPair p = rawPair();
  base::UniqueFd at1023(::dup3(p.masterFD, 1023, O_CLOEXEC));
  base::UniqueFd at1024(::dup3(p.masterFD, 1024, O_CLOEXEC));
  base::UniqueFd at5000(::dup3(p.masterFD, 5000, O_CLOEXEC));
  ASSERT_EQ(at1023.get(), 1023);
  ASSERT_EQ(at1024.get(), 1024);
  ASSERT_EQ(at5000.get(), 5000);
  for (int fd : {1023, 1024, 5000}) {
    auto writable = waitFD(fd, true, 0);
    ASSERT_TRUE(writable) << fd << ": " << writable.error().text();
    EXPECT_TRUE(*writable) << fd;
  }
  writeAll(p.slave.get(), "high");
  awaitReadable(5000);
  auto got = readPTY(5000, 100);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data, "high");

  at5000.reset();
  for (int fd : {-1, 5000}) {
    auto refused = waitFD(fd, true, 0);
    ASSERT_FALSE(refused) << fd;
    EXPECT_TRUE(refused.error().isErrno(EBADF)) << fd;
  }
  auto unread = readPTY(5000, 100);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), "terminal: PTY 读写失败: 等待可读: bad file descriptor");
  at1023.reset();
  at1024.reset();
  p.close();
  ::setrlimit(RLIMIT_NOFILE, &old);
}

TEST(PTY, WaitFDReadiness) {
  int pipeFDs[2];
  ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
  base::UniqueFd r(pipeFDs[0]), w(pipeFDs[1]);
  auto empty = waitFD(r.get(), false, 0);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  auto shortWait = waitFD(r.get(), false, 1);  // 1 ns rounds up to 1 µs
  ASSERT_TRUE(shortWait);
  EXPECT_FALSE(*shortWait);
  writeAll(w.get(), "x");
  auto ready = waitFD(r.get(), false, 0);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
  EXPECT_TRUE(*waitFD(w.get(), true, 0));
  int gone = ::dup(r.get());
  ::close(gone);
  auto closedFD = waitFD(gone, false, 0);
  ASSERT_FALSE(closedFD);
  EXPECT_TRUE(closedFD.error().isErrno(EBADF));
}

void noteSignal(int) {}

TEST(PTY, WaitFDInterruptedIsNotReady) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = noteSignal;  // no SA_RESTART; select never restarts anyway
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int pipeFDs[2];
  ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
  base::UniqueFd r(pipeFDs[0]), w(pipeFDs[1]);

  std::atomic<bool> returned{false};
  const pthread_t waiter = ::pthread_self();
  std::thread kicker([&] {
    while (!returned.load()) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto got = waitFD(r.get(), false, 60'000'000'000);
  returned = true;
  kicker.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(*got);
}

TEST(PTY, ReadDrainsWithoutWaiting) {
  PTYPair p = rawPair();
  auto none = readPTY(p.masterFD, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->data.empty());
  EXPECT_FALSE(none->eof);

  auto idle = readPTY(p.masterFD, 100);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->data.empty());
  EXPECT_FALSE(idle->eof);

  std::string out(300, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
  writeAll(p.slave.get(), out);
  awaitReadable(p.masterFD);
  // The whole chunk may reach the master in more than one piece; gather it
  // in reads of at most 128 bytes.
  std::string got;
  for (int polls = 0; got.size() < out.size() && polls < 1000; ++polls) {
    auto r = readPTY(p.masterFD, 128);
    ASSERT_TRUE(r);
    ASSERT_LE(r->data.size(), 128u);
    EXPECT_FALSE(r->eof);
    got += r->data;
    if (r->data.empty()) awaitReadable(p.masterFD);
  }
  EXPECT_EQ(got, out);
}

// Polls until at least n bytes wait on the master, within a bound.
void awaitPending(int fd, int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int pending = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(::ioctl(fd, FIONREAD, &pending), 0);
    if (pending >= n) return;
    ASSERT_TRUE(waitFD(fd, false, 10'000'000));
  }
  FAIL() << "only " << pending << " bytes arrived";
}

TEST(PTY, ReadReturnsExactlyTheMaximum) {
  PTYPair p = rawPair();
  writeAll(p.slave.get(), std::string(30, 'a') + std::string(20, 'b'));
  awaitPending(p.masterFD, 50);
  auto first = readPTY(p.masterFD, 30);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, std::string(30, 'a'));
  auto rest = readPTY(p.masterFD, 1000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->data, std::string(20, 'b'));
  EXPECT_FALSE(rest->eof);
}

TEST(PTY, EndOfOutputAfterHangup) {
  PTYPair p = rawPair();
  writeAll(p.slave.get(), "last words");
  p.closeSlave();
  std::string got;
  bool eof = false;
  for (int polls = 0; !eof && polls < 1000; ++polls) {
    awaitReadable(p.masterFD);
    auto r = readPTY(p.masterFD, 4096);
    ASSERT_TRUE(r) << r.error().text();
    got += r->data;
    eof = r->eof;
  }
  EXPECT_TRUE(eof);
  EXPECT_EQ(got, "last words");
  auto again = readPTY(p.masterFD, 4096);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->data.empty());
  EXPECT_TRUE(again->eof);
}

TEST(PTY, ReadFailureWrapsPTYIO) {
  auto r = readPTY(1024, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "terminal: PTY 读写失败: 等待可读: bad file descriptor");
  EXPECT_TRUE(r.error().is(ErrPTYIO));

  // A descriptor that is always ready but whose read fails, not with EIO.
  base::UniqueFd d(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto isDir = readPTY(d.get(), 10);
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().text(), "terminal: PTY 读写失败: 读取 PTY: is a directory");
}

}  // namespace
}  // namespace terminal
