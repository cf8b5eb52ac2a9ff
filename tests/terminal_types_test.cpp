// links: tirn_terminal tirn_base PkgConfig::RE2
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "terminal/history.h"
#include "terminal/types.h"

namespace terminal {
namespace {

namespace fs = std::filesystem;

TEST(TerminalTypes, SentinelTexts) {
  const std::pair<const Error*, std::string_view> cases[] = {
      {&ErrInvalidArgument, "terminal: 参数非法"},
      {&ErrSessionNotFound, "terminal: 会话不存在"},
      {&ErrSessionClosed, "terminal: 会话已关闭"},
      {&ErrTimeout, "terminal: 操作超时"},
      {&ErrPTYIO, "terminal: PTY 读写失败"},
      {&ErrSessionLimit, "terminal: 会话数已达上限"},
      {&ErrPTYUnsupported, "terminal: 当前平台不支持 PTY"},
      {&ErrNotOwner, "terminal: 会话不属于当前调用方"},
      {&ErrCursorExpired, "terminal: 读游标已过期"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err->text(), text);
  EXPECT_FALSE(ErrTimeout.is(ErrPTYIO));
}

TEST(TerminalTypes, ClientID) {
  const std::string lenMsg = "terminal: 参数非法: client_id 最多 64 字节";
  const std::string charMsg = "terminal: 参数非法: client_id 仅允许字母、数字与 -_.:@";
  struct Case {
    std::string in;
    std::string want;  // the id, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"", "default", true},
      {" \t\n\u3000", "default", true},  // Unicode white space is trimmed too
      {"  alice  ", "alice", true},
      {"Az09-_.:@", "Az09-_.:@", true},
      {std::string(64, 'a'), std::string(64, 'a'), true},
      {" " + std::string(64, 'a') + " ", std::string(64, 'a'), true},
      {std::string(65, 'a'), lenMsg, false},
      {std::string(65, '/'), lenMsg, false},  // the length rule comes first
      {"al ice", charMsg, false},
      {"a/b", charMsg, false},
      {"caf\xc3\xa9", charMsg, false},
      {"bad\xff", charMsg, false},
  };
  for (const auto& c : cases) {
    auto got = normalizeClientID(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(*NormalizeClientID(c.in), c.want);
    } else {
      EXPECT_EQ(got.error().text(), c.want) << c.in;
      EXPECT_TRUE(got.error().is(ErrInvalidArgument));
    }
  }
}

TEST(TerminalTypes, ValidateSize) {
  const std::pair<int64_t, int64_t> good[] = {{1, 1}, {1000, 1000}, {80, 24}};
  for (auto [c, r] : good) EXPECT_TRUE(validateSize(c, r)) << c << "x" << r;
  const std::pair<int64_t, int64_t> bad[] = {{0, 24}, {80, 0}, {1001, 24}, {80, 1001}, {-1, 24}, {80, -5}};
  for (auto [c, r] : bad) {
    auto s = validateSize(c, r);
    ASSERT_FALSE(s) << c << "x" << r;
    EXPECT_EQ(s.error().text(), "terminal: 参数非法: cols/rows 必须在 1..1000");
    EXPECT_TRUE(s.error().is(ErrInvalidArgument));
  }
}

// A temporary directory with an executable, a plain file and a link to the
// executable.
class ResolveShell : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir);
    writeScript(exec, 0755);
    writeScript(plain, 0644);
    fs::create_symlink(exec, link);
  }
  void TearDown() override { fs::remove_all(dir); }
  static void writeScript(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("tirn-shell-{}", ::getpid());
  const fs::path exec = dir / "myshell";
  const fs::path plain = dir / "plain";
  const fs::path link = dir / "link";
};

TEST_F(ResolveShell, Table) {
  const std::string notCanonical = "terminal: 参数非法: shell 必须是规范绝对路径";
  const std::string notExec = "terminal: 参数非法: shell 不是可执行文件";
  struct Case {
    std::string requested, fallback;
    std::string want;  // the path, or the error text
    bool ok;
  };
  const std::string e = exec.string();
  const Case cases[] = {
      {e, "/bin/false", e, true},
      {"  " + e + "\t", "", e, true},
      {"", "  " + e + " ", e, true},             // blank request: the fallback
      {" ", " ", "/bin/bash", true},             // both blank: /bin/bash
      {link.string(), "", link.string(), true},  // a link is followed, its own path kept
      {"bin/bash", "", notCanonical, false},
      {"//bin/bash", "", notCanonical, false},
      {"/bin//bash", "", notCanonical, false},
      {"/bin/./bash", "", notCanonical, false},
      {"/usr/../bin/bash", "", notCanonical, false},
      {"/bin/", "", notCanonical, false},
      {(dir / "missing").string(), "",
       "terminal: 参数非法: shell 不可用: stat " + (dir / "missing").string() + ": no such file or directory", false},
      {"/", "", notExec, false},
      {dir.string(), "", notExec, false},
      {plain.string(), "", notExec, false},
  };
  for (const auto& c : cases) {
    auto got = resolveShell(c.requested, c.fallback);
    ASSERT_EQ(got.has_value(), c.ok) << c.requested << (got ? "" : got.error().text());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().text(), c.want);
      EXPECT_TRUE(got.error().is(ErrInvalidArgument));
    }
  }
}

TEST(TerminalTypes, ShellArgs) {
  for (const char* login :
       {"/bin/bash", "/bin/sh", "/usr/bin/dash", "/usr/bin/zsh", "/bin/ksh", "/bin/mksh", "/usr/local/bin/fish"})
    EXPECT_EQ(shellArgs(login), std::vector<std::string>{"-l"}) << login;
  for (const char* other : {"/usr/bin/python3", "/bin/bash5", "/opt/zsh/bin/tcsh", "/"})
    EXPECT_TRUE(shellArgs(other).empty()) << other;
}

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TerminalTypes, NormalizeOptionsDefaultsAndClamps) {
  EnvGuard tmp("TMPDIR");
  ::unsetenv("TMPDIR");
  Options zero = normalizeOptions(Options{});
  EXPECT_EQ(zero.MaxSessions, 4);
  EXPECT_EQ(zero.IdleTimeout, std::chrono::minutes(30));
  EXPECT_EQ(zero.ReadChunk, 65536);
  EXPECT_EQ(zero.Shell, "/bin/bash");
  EXPECT_EQ(zero.ReplayBytes, 65536);
  EXPECT_EQ(zero.HomeDir, fmt::format("/tmp/tirn-terminal-home-{}", ::getuid()));
  // The history settings are normalised by their own owner, unchanged here.
  const HistoryOptions h = normalizeHistoryOptions(HistoryOptions{});
  EXPECT_EQ(zero.History.MaxEntries, h.MaxEntries);
  EXPECT_EQ(zero.History.MaxEntryBytes, h.MaxEntryBytes);
  EXPECT_EQ(zero.History.MaxSessions, h.MaxSessions);
  EXPECT_EQ(zero.History.Debounce, h.Debounce);
  EXPECT_EQ(zero.WriteBudget, kWriteBudget);

  Options big;
  big.MaxSessions = 100;
  big.IdleTimeout = std::chrono::hours(24 * 365);
  big.ReadChunk = 2'000'000;
  big.ReplayBytes = 10'000'000;
  big.Shell = " /bin/zsh ";
  big.HomeDir = " /srv/home ";
  big.WriteBudget = kWriteBudget * 2;  // only ever shortened
  Options n = normalizeOptions(big);
  EXPECT_EQ(n.MaxSessions, 64);
  EXPECT_EQ(n.IdleTimeout, std::chrono::hours(24 * 365));
  EXPECT_EQ(n.ReadChunk, 1048576);
  EXPECT_EQ(n.ReplayBytes, 4194304);
  EXPECT_EQ(n.Shell, " /bin/zsh ");  // only the blank test trims
  EXPECT_EQ(n.HomeDir, " /srv/home ");
  EXPECT_EQ(n.WriteBudget, kWriteBudget);

  Options neg;
  neg.MaxSessions = -1;
  neg.IdleTimeout = std::chrono::seconds(-5);
  neg.ReadChunk = -7;
  neg.ReplayBytes = -1;
  neg.Shell = "\t ";
  neg.WriteBudget = std::chrono::milliseconds(-1);
  Options m = normalizeOptions(neg);
  EXPECT_EQ(m.MaxSessions, 4);
  EXPECT_EQ(m.IdleTimeout, std::chrono::minutes(30));
  EXPECT_EQ(m.ReadChunk, 65536);
  EXPECT_EQ(m.ReplayBytes, 65536);
  EXPECT_EQ(m.Shell, "/bin/bash");
  EXPECT_EQ(m.WriteBudget, kWriteBudget);

  Options shorter;
  shorter.WriteBudget = std::chrono::milliseconds(10);
  EXPECT_EQ(normalizeOptions(shorter).WriteBudget, std::chrono::milliseconds(10));
}

TEST(TerminalTypes, HistoryQueryLimit) {
  const std::pair<int64_t, int64_t> cases[] = {{-1, 50},   {0, 50},    {1, 1},     {50, 50},
                                               {200, 200}, {201, 200}, {1000, 200}};
  for (const auto& [asked, applied] : cases) EXPECT_EQ(historyQueryLimit(asked), applied) << asked;
}

TEST(TerminalTypes, DefaultHomeFollowsTMPDIR) {
  EnvGuard tmp("TMPDIR");
  ::setenv("TMPDIR", "/var/tmp//x/", 1);
  EXPECT_EQ(defaultHomeDir(), fmt::format("/var/tmp/x/tirn-terminal-home-{}", ::getuid()));
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(defaultHomeDir(), fmt::format("/tmp/tirn-terminal-home-{}", ::getuid()));
}

TEST(TerminalTypes, SessionIDShape) {
  const RE2 shape("t-[0-9a-f]{16}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = newSessionID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(RE2::FullMatch(*id, shape)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TerminalTypes, ContextError) {
  EXPECT_FALSE(ctxError(Context{}));
  EXPECT_FALSE(ctxError(Context::withTimeout(std::chrono::hours(1))));

  Context ended{std::chrono::steady_clock::now() - std::chrono::milliseconds(1), false};
  Error e = ctxError(ended);
  EXPECT_EQ(e.text(), "terminal: 操作超时: context deadline exceeded");
  EXPECT_TRUE(e.is(ErrTimeout));
  EXPECT_TRUE(e.is(base::ErrDeadline));

  Context cancelled{std::nullopt, true};
  Error c = ctxError(cancelled);
  EXPECT_EQ(c.text(), "terminal: 操作超时: context canceled");
  EXPECT_TRUE(c.is(ErrTimeout));
}

}  // namespace
}  // namespace terminal
