// links: tirn_terminal
// Sessions with real pseudo-terminals and real shells: bash, sh, a copy of
// dash under a name that gets no login flag, and small scripts.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/timefmt.h"
#include "support/test_helpers.h"
#include "terminal/pty_linux.h"
#include "terminal/session.h"
#include "terminal/shell.h"
#include "terminal/types.h"

namespace terminal {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

using testsupport::eventually;

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// True when pid is no child of ours any more (reaped, never a zombie left).
bool reaped(int64_t pid) { return ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Gone from the system, or a zombie waiting for its (new) parent.
bool deadOrZombie(pid_t pid) {
  const std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
  if (stat.empty()) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir);
    // A copy of dash whose name is no login shell: it runs without "-l".
    fs::copy_file(fs::canonical("/bin/sh"), plainShell);
  }

  void TearDown() override {
    for (auto& s : started) s->Close();
    started.clear();
    fs::remove_all(dir);
  }

  std::string script(const std::string& name, const std::string& body) {
    std::string path = (dir / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  Result<std::shared_ptr<Session>> tryStart(const std::string& shell, const std::string& homeDir,
                                            int64_t tailCap = 4096, int64_t cols = 80, int64_t rows = 24) {
    auto pair = openPTY();
    if (!pair) return base::fail(pair.error());
    auto id = newSessionID();
    auto s = startSession({.id = *id,
                           .owner = "alice",
                           .shell = shell,
                           .home = homeDir,
                           .cols = cols,
                           .rows = rows,
                           .tailCap = tailCap,
                           .createdAt = base::now(),
                           .pair = std::move(*pair)});
    if (s) started.push_back(*s);
    return s;
  }

  std::shared_ptr<Session> start(const std::string& shell, int64_t tailCap = 4096, int64_t cols = 80,
                                 int64_t rows = 24) {
    auto s = tryStart(shell, home.string(), tailCap, cols, rows);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }

  // Reads live output until it holds `needle` (or the output ends).
  std::string readUntil(Session& s, std::string_view needle) {
    std::string out;
    eventually([&] {
      auto r = s.read(std::nullopt, 4096);
      EXPECT_TRUE(r) << r.error().text();
      if (!r) return true;
      out += r->data;
      return out.contains(needle) || r->eof;
    });
    return out;
  }

  // Reads live output until its end.
  std::string readToEnd(Session& s, int64_t max) {
    std::string out;
    bool eof = false;
    eventually([&] {
      auto r = s.read(std::nullopt, max);
      EXPECT_TRUE(r) << r.error().text();
      if (!r) return true;
      EXPECT_LE(r->data.size(), static_cast<size_t>(max));
      out += r->data;
      eof = r->eof;
      return eof;
    });
    EXPECT_TRUE(eof);
    return out;
  }

  const fs::path dir = fs::temp_directory_path() / fmt::format("tirn-session-{}", ::getpid());
  const fs::path home = dir / "state" / "home";
  const fs::path plainShell = dir / "plainsh";
  std::vector<std::shared_ptr<Session>> started;
};

TEST_F(SessionTest, LoginFlagFollowsTheShellName) {
  struct Case {
    std::string shell;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"/bin/bash", {"/bin/bash", "-l"}},
      {"/bin/sh", {"/bin/sh", "-l"}},
      {plainShell.string(), {plainShell.string()}},
  };
  for (const auto& c : cases) {
    auto s = start(c.shell);
    ASSERT_TRUE(s);
    EXPECT_EQ(splitNul(readFile(fmt::format("/proc/{}/cmdline", s->pid))), c.argv) << c.shell;
  }
}

// Restores the environment variables it was given when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      old_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i)
      if (old_[i]) ::setenv(names_[i].c_str(), old_[i]->c_str(), 1);
      else ::unsetenv(names_[i].c_str());
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> old_;
};

TEST_F(SessionTest, EnvironmentOfTheShell) {
  EnvGuard guard(
      {"TERM", "TIRN_PLUGIN_TOKEN", "TIRN_PLUGIN_SOCK", "HOME", "PWD", "COLUMNS", "LINES", "TIRN_TERMINAL_SESSION"});
  ::setenv("TERM", "dumb", 1);
  ::setenv("TIRN_PLUGIN_TOKEN", "secret", 1);
  ::setenv("TIRN_PLUGIN_SOCK", "/run/tirn.sock", 1);
  ::setenv("HOME", "/nowhere", 1);
  ::setenv("PWD", "/elsewhere", 1);
  ::setenv("COLUMNS", "1", 1);
  ::setenv("LINES", "2", 1);
  ::setenv("TIRN_TERMINAL_SESSION", "t-0000000000000000", 1);

  auto s = start(plainShell.string(), 4096, 100, 30);
  ASSERT_TRUE(s);
  const auto env = splitNul(readFile(fmt::format("/proc/{}/environ", s->pid)));
  std::set<std::string> names;
  for (const auto& kv : env) {
    EXPECT_TRUE(names.insert(kv.substr(0, kv.find('='))).second) << "repeated: " << kv;
    EXPECT_NE(kv.rfind("TIRN_PLUGIN_TOKEN=", 0), 0u) << kv;
  }
  // The terminal alone carries the window size.
  EXPECT_FALSE(names.contains("COLUMNS"));
  EXPECT_FALSE(names.contains("LINES"));
  EXPECT_TRUE(names.contains("TIRN_PLUGIN_SOCK"));
  EXPECT_NE(std::find(env.begin(), env.end(), "TIRN_PLUGIN_SOCK=/run/tirn.sock"), env.end());

  const std::string user = currentUser();
  const std::vector<std::string> appended = {
      "HOME=" + home.string(),         "USER=" + user,         "LOGNAME=" + user,
      "SHELL=" + plainShell.string(),  "PWD=" + home.string(), "TERM=xterm-256color",
      "TIRN_TERMINAL_SESSION=" + s->id};
  ASSERT_GE(env.size(), appended.size());
  EXPECT_EQ(std::vector<std::string>(env.end() - appended.size(), env.end()), appended);
}

TEST_F(SessionTest, CurrentUser) {
  const std::string user = currentUser();
  if (::getuid() == 0) {
    EXPECT_EQ(user, "uid-0");  // root's account name is never handed on
  } else {
    EXPECT_FALSE(user.empty());
    EXPECT_NE(user, "root");
  }
  EXPECT_EQ(currentUser(), user);
}

TEST_F(SessionTest, ProcessAttributes) {
  // The plugin ignores SIGPIPE and a calling thread may block signals; the
  // shell must start with neither.
  struct sigaction ignore {
  }, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  // A stray descriptor without close-on-exec must not reach the shell.
  const int stray = ::dup(2);

  auto s = start(script("sleeper", "exec sleep 600"));
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  if (stray >= 0) ::close(stray);
  ASSERT_TRUE(s);
  const pid_t pid = static_cast<pid_t>(s->pid);

  // Missing parents were created too, all private.
  for (const auto& d : {home, home.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", pid)), home);

  // The script's interpreter holds the script open while it reads it, and
  // the program it finally executes drops that descriptor only during its
  // exec; what stays is what the shell was given.
  const auto descriptors = [pid] {
    std::set<std::string> fds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
      const auto target = fs::read_symlink(e.path(), ec).string();
      fds.insert(e.path().filename().string() + "=" + target.substr(0, 9));
    }
    return fds;
  };
  ASSERT_TRUE(eventually([&] { return readFile(fmt::format("/proc/{}/comm", pid)) == "sleep\n"; }));
  const std::set<std::string> want{"0=/dev/pts/", "1=/dev/pts/", "2=/dev/pts/"};
  EXPECT_TRUE(eventually([&] { return descriptors() == want; }));

  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);
  pid_t ttySession = 0;
  ASSERT_EQ(::ioctl(s->fd, TIOCGSID, &ttySession), 0);  // the slave is its controlling terminal
  EXPECT_EQ(ttySession, pid);

  const std::string status = readFile(fmt::format("/proc/{}/status", pid));
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
}

// The tail holds exactly the newest tailCap bytes whatever the sizes of the
// reads that fed it: small ones that fit, ones that push older bytes out,
// and one larger than the whole window.
TEST_F(SessionTest, TailKeepsTheNewestBytesAcrossReadSizes) {
  auto s = start(script("bursts", "printf abc0123456789ABCDEFGHIJKLMNOP; read x; printf xyz; exec sleep 600"), 10);
  ASSERT_TRUE(s);
  std::string got;
  const auto drain = [&](int64_t max, size_t until) {
    return eventually([&] {
      auto r = s->read(std::nullopt, max);
      if (r) got += r->data;
      return got.size() >= until;
    });
  };
  const auto window = [&] {
    const auto [offset, lower] = s->cursorState();
    auto r = s->read(lower, 100);
    return r ? r->data : "<" + r.error().text() + ">";
  };
  ASSERT_TRUE(drain(3, 3));
  EXPECT_EQ(window(), "abc");
  ASSERT_TRUE(drain(4, 7));
  EXPECT_EQ(window(), "abc0123");
  ASSERT_TRUE(drain(5, 12));  // five more: the two oldest bytes leave
  EXPECT_EQ(window(), "c012345678");
  ASSERT_TRUE(drain(100, 29));  // larger than the window
  EXPECT_EQ(window(), "GHIJKLMNOP");
  ASSERT_TRUE(s->write("\n").written == 1);
  ASSERT_TRUE(eventually([&] {
    auto r = s->read(std::nullopt, 100);
    if (r) got += r->data;
    return got.contains("xyz");
  }));
  EXPECT_EQ(window(), got.substr(got.size() - 10));
  EXPECT_EQ(s->cursorState().first, got.size());
}

TEST_F(SessionTest, ReplayWindow) {
  const std::string out = "0123456789012345678901234";  // 25 bytes, no newline
  auto s = start(script("emit", "printf " + out + "; exec sleep 600"), 10);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->info().Cursor, 0u);
  auto first = s->read(0, 100);  // cursor 0 on a new session is a live read
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->replay);

  std::string got = first->data;
  ASSERT_TRUE(eventually([&] {
    auto r = s->read(std::nullopt, 100);
    if (r) got += r->data;
    return got.size() >= out.size();
  }));
  EXPECT_EQ(got, out);
  EXPECT_EQ(s->cursorState(), (std::pair<uint64_t, uint64_t>{25, 15}));

  auto expired = s->read(14, 100);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "terminal: 读游标已过期: 游标 14 早于可补读下界 15（当前偏移 25），请重新对齐");
  EXPECT_TRUE(expired.error().is(ErrCursorExpired));

  auto oldest = s->read(15, 4);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->data, "5678");
  EXPECT_EQ(oldest->cursor, 19u);
  EXPECT_TRUE(oldest->replay);
  EXPECT_FALSE(oldest->eof);
  auto rest = s->read(oldest->cursor, 100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->data, "901234");
  EXPECT_EQ(rest->cursor, 25u);
  EXPECT_TRUE(rest->replay);

  auto live = s->read(25, 100);
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->replay);
  EXPECT_EQ(live->cursor, 25u);
  EXPECT_TRUE(live->data.empty());

  auto beyond = s->read(26, 100);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), "terminal: 参数非法: 读游标 26 超过当前偏移 25");

  const AttachInfo a = s->attach(base::now());
  EXPECT_EQ(a.Cursor, 25u);
  EXPECT_EQ(a.ReplayBytes, 10);
}

TEST_F(SessionTest, OutputEndsAfterExit) {
  std::string out;
  for (int i = 0; i < 10; ++i) out += fmt::format("line{:06}", i);  // 100 bytes
  auto s = start(script("talker", "printf " + out + "; exit 0"));
  ASSERT_TRUE(s);
  EXPECT_EQ(readToEnd(*s, 7), out);  // reads of at most 7 bytes add up to the stream
  EXPECT_TRUE(eventually([&] { return s->hasExited(); }));

  auto after = s->read(std::nullopt, 100);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->data.empty());
  EXPECT_TRUE(after->eof);
  EXPECT_EQ(after->cursor, 100u);
  EXPECT_TRUE(s->info().EOF_);

  auto whole = s->read(0, 1000);  // a replay that reaches the end carries it
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, out);
  EXPECT_TRUE(whole->eof);
  auto part = s->read(0, 10);
  ASSERT_TRUE(part);
  EXPECT_FALSE(part->eof);

  const WriteOutcome w = s->write("ignored\n");
  EXPECT_EQ(w.written, 0);
  EXPECT_EQ(w.err, ErrSessionClosed);
}

// True once the master's line discipline (4 KiB) is about full.
bool masterFull(const Session& s) {
  int pending = 0;
  return ::ioctl(s.fd, FIONREAD, &pending) == 0 && pending >= 2048;
}

// Reads, each time once the terminal has filled up, until one answer brings
// at least n bytes; returns how many came in all. Reads of at most 2n leave
// the rest of a long output to the drain.
size_t readUntilOneBrings(Session& s, size_t n) {
  size_t got = 0;
  EXPECT_TRUE(eventually([&] {
    if (!masterFull(s)) return false;
    auto r = s.read(std::nullopt, static_cast<int64_t>(2 * n));
    const size_t k = r ? r->data.size() : 0;
    got += k;
    return k >= n;
  }));
  return got;
}

TEST_F(SessionTest, OutputDrainedAheadCountsOnlyOnceRead) {
  // Far more than a pseudo-terminal buffers: once a read has found the
  // terminal full, the shell gets to its exit because the drain takes its
  // output while nobody reads.
  constexpr size_t kBytes = 600000;
  for (const size_t max : {size_t{1} << 20, size_t{128} << 10}) {
    SCOPED_TRACE(max);
    auto s = start(script(fmt::format("flood{}", max), fmt::format("head -c {} /dev/zero; exit 0", kBytes)));
    ASSERT_TRUE(s);
    size_t got = readUntilOneBrings(*s, Session::drainWakeBytes);
    ASSERT_LT(got, kBytes / 2);
    const size_t rest = kBytes - got;
    ASSERT_TRUE(eventually([&] { return s->hasExited(); }));
    EXPECT_EQ(s->cursorState().first, got);
    EXPECT_EQ(s->info().Cursor, got);
    EXPECT_FALSE(s->info().EOF_);

    int reads = 0;
    for (bool eof = false; !eof;) {
      auto r = s->read(std::nullopt, static_cast<int64_t>(max));
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_FALSE(r->data.empty()) << "the drain took all of it while nobody read";
      ASSERT_EQ(r->data.find_first_not_of('\0'), std::string::npos);
      got += r->data.size();
      ++reads;
      eof = r->eof;
      EXPECT_EQ(r->cursor, got);
      EXPECT_EQ(eof, got == kBytes);
    }
    EXPECT_EQ(reads, (rest + max - 1) / max);  // each answer full but the last
    auto after = s->read(std::nullopt, static_cast<int64_t>(max));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->data.empty());
    EXPECT_TRUE(after->eof);
  }
}

TEST_F(SessionTest, CloseEndsADrainWaitingForRoom) {
  auto s = start(script("firehose", "exec cat /dev/zero"));
  ASSERT_TRUE(s);
  readUntilOneBrings(*s, Session::drainWakeBytes);
  // Once the drain holds all it may, the master fills up again.
  ASSERT_TRUE(eventually([&] { return masterFull(*s); }));
  s->Close();
  auto r = s->read(std::nullopt, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrSessionClosed);
}

TEST_F(SessionTest, WriteReachesTheShell) {
  auto s = start("/bin/bash");
  ASSERT_TRUE(s);
  const WriteOutcome none = s->write("");
  EXPECT_EQ(none.written, 0);
  EXPECT_FALSE(none.err);
  const std::string cmd = "echo hi-$((40+2))\n";
  const WriteOutcome w = s->write(cmd);
  EXPECT_EQ(w.written, static_cast<int64_t>(cmd.size()));
  EXPECT_FALSE(w.err) << w.err.text();
  EXPECT_NE(readUntil(*s, "hi-42").find("hi-42"), std::string::npos);
}

TEST_F(SessionTest, WriteTimesOutWhenNobodyReads) {
  auto s = start(script("deaf", "exec sleep 600"));
  ASSERT_TRUE(s);
  // Complete lines, so that canonical mode cannot discard input to make
  // room; far more than the terminal's input queue and buffers hold.
  std::string lines;
  while (lines.size() < (1u << 20)) lines += "0123456789abcdef\n";
  const WriteOutcome w = s->write(lines);
  RecordProperty("accepted_bytes", std::to_string(w.written));
  EXPECT_EQ(w.err, ErrTimeout) << w.err.text();
  EXPECT_GT(w.written, 0);
  EXPECT_LT(w.written, static_cast<int64_t>(lines.size()));
}

TEST_F(SessionTest, WriteIsBoundedByTimeNotByChunks) {
  // Raw mode without echo: every byte goes to cat, nothing comes back.
  auto s = start(script("reader", "stty raw -echo; echo ready; exec cat >/dev/null"));
  ASSERT_TRUE(s);
  ASSERT_NE(readUntil(*s, "ready").find("ready"), std::string::npos);
  // The device takes a few kilobytes per call: hundreds of chunks.
  const std::string megabyte(1u << 20, 'x');
  const WriteOutcome whole = s->write(megabyte);
  EXPECT_FALSE(whole.err) << whole.err.text();
  EXPECT_EQ(whole.written, static_cast<int64_t>(megabyte.size()));

  // A clock that stands still for the start and the first round, then
  // jumps past the 6.4 s: the write is cut after one accepted chunk,
  // although every wait found the device writable. (Moving the clock by the
  // round instead would make the cut depend on how much each call takes.)
  // Eight megabytes: on a busy machine cat may drain the device while one
  // call of the first round goes on, and a single megabyte can then go in
  // whole before the clock is read again.
  const std::string eight(size_t{8} << 20, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  int readings = 0;
  const WriteOutcome cut = s->write(eight, [&] { return ++readings <= 2 ? t0 : t0 + std::chrono::seconds(10); });
  EXPECT_EQ(cut.err, ErrTimeout) << cut.err.text();
  EXPECT_GT(cut.written, 0);
  EXPECT_LT(cut.written, static_cast<int64_t>(eight.size()));
  EXPECT_EQ(readings, 3);  // the start, the first round, the second finds no time left
}

TEST_F(SessionTest, ResizeIsSeenBySttySize) {
  auto s = start("/bin/bash");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->resize(120, 40));
  EXPECT_EQ(s->info().Cols, 120);
  EXPECT_EQ(s->info().Rows, 40);
  s->write("stty size\n");
  EXPECT_NE(readUntil(*s, "40 120").find("40 120"), std::string::npos);

  s->Close();
  auto closed = s->resize(10, 10);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ErrSessionClosed);
  EXPECT_EQ(s->info().Cols, 120);
}

TEST_F(SessionTest, CloseKillsOnceAndReaps) {
  // A shell that ignores the hang-up is killed once its grace is over.
  auto deaf = start(script("deaf", "trap '' HUP; exec sleep 600"));
  ASSERT_TRUE(deaf);
  ASSERT_TRUE(eventually([&] { return readFile(fmt::format("/proc/{}/comm", deaf->pid)) == "sleep\n"; }));
  deaf->Close();
  EXPECT_EQ(deaf->killRounds(), 1);
  EXPECT_TRUE(reaped(deaf->pid));

  auto s = start("/bin/bash");
  ASSERT_TRUE(s);
  s->Close();
  EXPECT_EQ(s->killRounds(), 1);  // the shell was gone after the first kill
  EXPECT_TRUE(reaped(s->pid));
  EXPECT_TRUE(s->hasExited());
  EXPECT_TRUE(s->info().EOF_);
  auto r = s->read(std::nullopt, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrSessionClosed);
  auto replay = s->read(0, 10);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), ErrSessionClosed);
  EXPECT_EQ(s->write("x").err, ErrSessionClosed);

  s->Close();  // does nothing
  EXPECT_EQ(s->killRounds(), 1);
}

TEST_F(SessionTest, CloseAfterExitKillsWhatIsLeftOfTheGroup) {
  // The background sleep stays in the shell's process group and keeps the
  // terminal open after the shell has gone; it ignores the hang-up that the
  // shell's exit sends to the foreground group.
  auto s = start(script("leaver", "trap '' HUP; sleep 600 & echo bg=$!; exit 0"));
  ASSERT_TRUE(s);
  const std::string out = readUntil(*s, "\n");
  const size_t at = out.find("bg=");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t bg = static_cast<pid_t>(std::stol(out.substr(at + 3)));
  ASSERT_TRUE(eventually([&] { return s->hasExited(); }));
  EXPECT_EQ(s->write("x").err, ErrSessionClosed);  // refused although output has not ended
  EXPECT_FALSE(s->info().EOF_);
  EXPECT_EQ(::getpgid(bg), static_cast<pid_t>(s->pid));
  // The exited shell is held as a zombie, so its pid and group id cannot
  // pass to another process before Close has sent its kill.
  EXPECT_FALSE(reaped(s->pid));
  EXPECT_TRUE(deadOrZombie(static_cast<pid_t>(s->pid)));

  s->Close();
  EXPECT_EQ(s->killRounds(), 1);
  EXPECT_TRUE(reaped(s->pid));
  EXPECT_TRUE(eventually([&] { return deadOrZombie(bg); }));
}

TEST_F(SessionTest, WaiterKeepsAnUnclosedSessionUntilTheShellEnds) {
  std::weak_ptr<Session> weak;
  int64_t pid = 0;
  {
    auto s = start(script("waiter", "exec sleep 600"));
    ASSERT_TRUE(s);
    weak = s;
    pid = s->pid;
    started.clear();  // nobody but the waiter holds it now
  }
  EXPECT_FALSE(weak.expired());
  killGroup(pid);
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(reaped(pid));  // the last owner reaped the zombie
}

TEST_F(SessionTest, EchoOffCanonical) {
  auto quiet = start(script("quiet", "stty -echo; printf ready; exec sleep 600"));
  auto loud = start(script("loud", "printf ready; exec sleep 600"));
  ASSERT_TRUE(quiet && loud);
  readUntil(*quiet, "ready");
  readUntil(*loud, "ready");
  EXPECT_TRUE(quiet->echoOffCanonical());
  EXPECT_FALSE(loud->echoOffCanonical());
  quiet->Close();
  EXPECT_FALSE(quiet->echoOffCanonical());
}

TEST_F(SessionTest, StartFailuresCloseThePairAndLeaveNoChild) {
  const std::string file = (dir / "file").string();
  std::ofstream(file) << "x";
  const std::string garbage = script("garbage", "");
  std::ofstream(garbage, std::ios::trunc) << "\x01\x02 not a program";
  const std::string prefix = "terminal: PTY 读写失败: ";

  struct Case {
    std::string shell, home, want;
  };
  const Case cases[] = {
      {"/bin/sh", "  \t", prefix + "子 shell home 目录未配置"},
      {"/bin/sh", file, prefix + "创建 home 目录 " + file + ": mkdir " + file + ": not a directory"},
      {"/bin/sh", file + "/sub", prefix + "创建 home 目录 " + file + "/sub: mkdir " + file + ": not a directory"},
      {garbage, home.string(), prefix + "启动 shell " + garbage + ": exec " + garbage + ": exec format error"},
  };
  for (const auto& c : cases) {
    const int before = openDescriptors();
    auto s = tryStart(c.shell, c.home);
    ASSERT_FALSE(s) << c.home;
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_TRUE(s.error().is(ErrPTYIO));
    EXPECT_EQ(openDescriptors(), before) << c.want;
  }
  // No child and no zombie of the failed exec.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A master that is no terminal fails at the window size, before anything else.
  int pipeFDs[2];
  ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
  PTYPair fake{base::UniqueFd(pipeFDs[0]), pipeFDs[0], base::UniqueFd(pipeFDs[1])};
  auto s = startSession({.id = "t-0",
                         .owner = "alice",
                         .shell = "/bin/sh",
                         .home = "",
                         .cols = 80,
                         .rows = 24,
                         .tailCap = 10,
                         .createdAt = base::now(),
                         .pair = std::move(fake)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), prefix + "设置窗口大小: inappropriate ioctl for device");
  EXPECT_EQ(::fcntl(pipeFDs[0], F_GETFD), -1);
  EXPECT_EQ(::fcntl(pipeFDs[1], F_GETFD), -1);
}

TEST_F(SessionTest, SharedDefaultHomeMustBePrivate) {
  EnvGuard guard({"TMPDIR"});
  ::setenv("TMPDIR", dir.c_str(), 1);
  const std::string shared = defaultHomeDir();
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0755);
  auto open = tryStart(plainShell.string(), shared);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(), "terminal: PTY 读写失败: home 目录不可用 " + shared);

  ::chmod(shared.c_str(), 0700);
  auto ok = tryStart(plainShell.string(), shared);
  EXPECT_TRUE(ok) << ok.error().text();
}

TEST_F(SessionTest, DescriptionsAndOwnership) {
  const base::Time created = base::now();
  auto pair = openPTY();
  ASSERT_TRUE(pair);
  auto started0 = startSession({.id = "t-00112233445566ff",
                                .owner = "alice",
                                .shell = plainShell.string(),
                                .home = home.string(),
                                .cols = 80,
                                .rows = 24,
                                .tailCap = 10,
                                .createdAt = created,
                                .pair = std::move(*pair)});
  ASSERT_TRUE(started0);
  const auto& s = *started0;
  started.push_back(s);

  EXPECT_TRUE(s->checkOwner("alice"));
  auto other = s->checkOwner("bob");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "terminal: 会话不属于当前调用方（会话 t-00112233445566ff 归属 \"alice\"）");
  EXPECT_TRUE(other.error().is(ErrNotOwner));

  const std::string at = base::formatRFC3339(created);
  const std::string infoJSON = fmt::format(
      "{{\"session_id\":\"t-00112233445566ff\",\"client_id\":\"alice\",\"shell\":\"{}\","
      "\"pid\":{},\"cols\":80,\"rows\":24,\"created_at\":\"{}\",\"last_active\":\"{}\","
      "\"cursor\":0,\"eof\":false}}",
      plainShell.string(), s->pid, at, at);
  EXPECT_EQ(json::encode(s->info()), infoJSON);

  const base::Time later = base::now().add(std::chrono::seconds(5));
  const AttachInfo a = s->attach(later);
  EXPECT_EQ(a.Info.LastActive, base::formatRFC3339(later));
  EXPECT_EQ(a.Info.CreatedAt, at);
  EXPECT_TRUE(base::sameInstant(s->lastActiveTime(), later));
  EXPECT_EQ(json::encode(a), fmt::format("{{\"info\":{},\"cursor\":0,\"replay_bytes\":0,\"idle_expires_at\":\"\"}}",
                                         json::encode(s->info())));

  const base::Time stamped = later.add(std::chrono::seconds(1));
  s->markActive(stamped);
  EXPECT_EQ(base::sub(s->lastActiveTime(), later), std::chrono::seconds(1));
}

}  // namespace
}  // namespace terminal
