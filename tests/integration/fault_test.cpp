// The plugin under faults it cannot prevent: a history disk that fills up,
// a SIGKILL in the middle of history writes, a system without /dev/ptmx.
// The disk and device faults need root and mount namespaces; where the
// machine allows neither they are skipped with the reason.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "plugin/methods.h"
#include "support/plugin_fixture.h"
#include "support/proc_probe.h"
#include "support/terminal_calls.h"
#include "support/test_helpers.h"
#include "terminal/history.h"
#include "terminal/manager.h"

namespace {

using testsupport::baseEnv;
using testsupport::callOK;
using testsupport::jsonString;
using testsupport::num;
using testsupport::str;

using testsupport::readFile;

std::string sessionParams(const std::string& id, const std::string& client) {
  return "{\"session_id\":" + jsonString(id) + ",\"client_id\":" + jsonString(client) + "}";
}

// Kills what is left of the shells of these sessions (a plugin that was
// killed cannot close them; the hang-up normally ends them).
void reapOrphans(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    for (pid_t pid : testsupport::processesWithEnv("TIRN_TERMINAL_SESSION=" + id)) ::kill(pid, SIGKILL);
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = host::TempDir::create("tirn-fault-");
    ASSERT_TRUE(d);
    tmp_.emplace(std::move(*d));
    state_ = tmp_->file("state");
    history_ = state_ + "/history";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (mounted_) ::umount2(history_.c_str(), MNT_DETACH);
  }

  // A private mount namespace for this test process (and the plugin it
  // starts), so that nothing mounted here is seen by, or outlives, anyone
  // else. Returns the reason when the machine does not allow it.
  std::string privateMounts() {
    if (::geteuid() != 0) return "needs root to mount";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private: ") + std::strerror(errno);
    return "";
  }

  std::optional<host::TempDir> tmp_;
  std::string state_, history_;
  bool mounted_ = false;
};

TEST_F(FaultTest, FullHistoryDiskKeepsTheOldFileAndTheInput) {
  if (auto why = privateMounts(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::mkdir(history_.c_str(), 0700), 0);
  if (::mount("tirn-full", history_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "mounting a tmpfs: " << std::strerror(errno);
  mounted_ = true;

  host::Plugin p = testsupport::startReady(baseEnv(state_));
  const auto s = testsupport::createSession(p, "alice");
  const std::string file = history_ + "/session-" + s.id + ".json";
  EXPECT_EQ(testsupport::typeText(p, "alice", s.id, "echo one\n"), 9);
  ASSERT_TRUE(testsupport::eventually([&] { return ::access(file.c_str(), F_OK) == 0; }));
  const std::string old = readFile(file);

  {  // Fill the disk.
    const int fd = ::open((history_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  // Typed input is still taken; its record cannot reach the disk, neither
  // by pacing nor by the flush of the close.
  EXPECT_EQ(testsupport::typeText(p, "alice", s.id, "echo two\n"), 9);
  testsupport::readUntil(p, "alice", s.id, "two");
  callOK(p, "terminal.close", sessionParams(s.id, "alice"));
  const json::Value h = callOK(p, "terminal.history", sessionParams(s.id, "alice"));
  EXPECT_EQ(num(h, "count"), 2);
  const auto full = [&](const std::string& text) {
    // "写入命令历史: write <dir>/.session-<random>.tmp: no space left on device"
    const std::string head = "写入命令历史: write " + history_ + "/.session-";
    const std::string tail = ".tmp: no space left on device";
    return text.starts_with(head) && text.size() > head.size() + tail.size() && text.ends_with(tail) &&
           text.find('/', head.size()) == std::string::npos;
  };
  EXPECT_TRUE(full(str(h, "storage_error"))) << str(h, "storage_error");
  EXPECT_EQ(readFile(file), old);
  json::Value doc;
  ASSERT_TRUE(json::decode(old, doc));
  EXPECT_EQ(doc.find("entries")->items.size(), 1u);
  EXPECT_EQ(testsupport::dirNames(history_), (std::vector<std::string>{"filler", "session-" + s.id + ".json"}));

  // A new session cannot create its file either; once there is room again,
  // its next flush writes everything it kept.
  const auto t = testsupport::createSession(p, "alice");
  EXPECT_EQ(testsupport::typeText(p, "alice", t.id, "echo three\n"), 11);
  EXPECT_EQ(testsupport::dirNames(history_), (std::vector<std::string>{"filler", "session-" + s.id + ".json"}));
  ASSERT_EQ(::unlink((history_ + "/filler").c_str()), 0);
  EXPECT_EQ(testsupport::typeText(p, "alice", t.id, "echo four\n"), 10);
  callOK(p, "terminal.close", sessionParams(t.id, "alice"));
  ASSERT_TRUE(json::decode(readFile(history_ + "/session-" + t.id + ".json"), doc));
  EXPECT_EQ(doc.find("entries")->items.size(), 2u);
  // The failure stays reported after the success.
  EXPECT_TRUE(full(str(callOK(p, "terminal.history", sessionParams(t.id, "alice")), "storage_error")));
  testsupport::stopCleanly(p);
}

TEST_F(FaultTest, SigkillDuringHistoryWritesLeavesOnlyWholeFiles) {
  constexpr int kSessions = 16;
  const auto env = baseEnv(state_, {"TIRN_TERMINAL_MAX_SESSIONS=16", "TIRN_TERMINAL_SHELL=/bin/sh"});
  std::mt19937 rng(std::random_device{}());
  std::vector<std::string> all;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    host::Plugin p = testsupport::startReady(env);
    // Whatever the killed runs left behind loads.
    const json::Value before = callOK(p, "terminal.history", R"({"client_id":"alice","limit":200})");
    EXPECT_EQ(num(before, "count") > 0, round > 0);
    EXPECT_EQ(str(before, "storage_error"), "<absent>");

    std::vector<std::string> ids;
    ids.reserve(kSessions);
    for (int i = 0; i < kSessions; ++i) ids.push_back(testsupport::createSession(p, "alice").id);
    all.insert(all.end(), ids.begin(), ids.end());
    // cat swallows whatever comes, so the input never backs up.
    for (const auto& id : ids) testsupport::typeText(p, "alice", id, "stty raw -echo; exec cat >/dev/null\n");

    // Writes of 4 KiB to every session at full speed, sixteen requests in
    // flight at a time: each file holds its 200 entries (about 1 MiB)
    // within 300 ms and is rewritten four times a second. After a random
    // while past that, longer than one round of rewrites, another thread
    // kills the plugin as soon as it sees a temporary file, that is in the
    // middle of a write (or just after it, when the rename wins).
    const pid_t pid = p.pid();
    const auto delay = std::chrono::milliseconds(300 + rng() % 400);
    const auto leftOver = testsupport::dirNames(history_);  // temporary files of the earlier kills
    std::thread killer([pid, delay, dir = history_, leftOver] {
      std::this_thread::sleep_for(delay);  // a random instant, not a wait for an outcome
      // A tight poll: a write lasts milliseconds.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      for (bool writing = false; !writing && std::chrono::steady_clock::now() < end;)
        for (const auto& name : testsupport::dirNames(dir))
          writing = writing || (name.starts_with(".session-") &&
                                std::find(leftOver.begin(), leftOver.end(), name) == leftOver.end());
      ::kill(pid, SIGKILL);
    });
    const auto typed = [&](const std::string& id) {
      std::string chunk(4096, 'a');
      for (auto& c : chunk) c = static_cast<char>('a' + rng() % 26);
      return "{\"session_id\":" + jsonString(id) + ",\"client_id\":\"alice\",\"data\":\"" + base::base64Encode(chunk) +
             "\"}";
    };
    for (bool up = true; up;) {
      for (const auto& id : ids) up = up && p.send(p.newRequest("terminal.write", typed(id)));
      for (int i = 0; up && i < kSessions; ++i) {
        auto r = p.readResponse();
        up = static_cast<bool>(r);
        if (up) {
          EXPECT_FALSE(r->Error) << pluginapi::errorText(r->Error);
        }
      }
    }
    killer.join();
    auto st = p.waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);

    // Every history file of this round is whole: it parses, and the store
    // loads it with all its checks. (The earlier rounds' files were checked
    // in their round and, like these, loaded at the start of the next.)
    terminal::History store(terminal::HistoryOptions{.Dir = history_});
    int files = 0, temporary = 0;
    for (const auto& name : testsupport::dirNames(history_)) {
      if (!name.starts_with("session-")) {
        ++temporary;  // a write that a kill interrupted
        continue;
      }
      ++files;
      const std::string id = name.substr(8, name.size() - 8 - 5);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
      json::Value doc;
      EXPECT_TRUE(json::decode(readFile(history_ + "/" + name), doc)) << name;
      auto q = store.Query("alice", id, 200);
      ASSERT_TRUE(q) << name << ": " << q.error().text();
      EXPECT_FALSE(q->empty()) << name;
    }
    EXPECT_EQ(files, kSessions * (round + 1));
    RecordProperty("temporary_files_round_" + std::to_string(round), temporary);
  }
  // The hang-up of their terminals ends the shells of a killed plugin.
  EXPECT_TRUE(testsupport::eventually([&] {
    for (const auto& id : all)
      if (!testsupport::processesWithEnv("TIRN_TERMINAL_SESSION=" + id).empty()) return false;
    return true;
  }));
  reapOrphans(all);
}

// The shell of a mount namespace in which /dev is an empty tmpfs, so that
// "/dev/ptmx" does not exist for the plugin it then becomes.
constexpr const char* kNoDevScript = "mount -t tmpfs -o size=4k,mode=0755 tirn-nodev /dev && exec \"$0\"";

TEST_F(FaultTest, NoPtmxOnTheWire) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  // NOLINTNEXTLINE(bugprone-command-processor): a fixed command line of the test's own
  if (std::system("unshare --mount --propagation private sh -c 'mount -t tmpfs tirn-probe /dev' 2>/dev/null") != 0)
    GTEST_SKIP() << "unshare --mount cannot mount a tmpfs over /dev here";
  host::StartOptions o;
  o.binary = "/usr/bin/unshare";
  o.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", kNoDevScript, testsupport::pluginBinary()};
  o.env = baseEnv(state_);
  auto started = host::Plugin::start(std::move(o));
  ASSERT_TRUE(started) << started.error().text();
  host::Plugin& p = *started;
  ASSERT_TRUE(p.handshake()) << p.stderrText();
  callOK(p, "tirn.ping");

  const int fds = testsupport::openFDs(p.pid());
  const int threads = testsupport::threadCount(p.pid());
  for (int i = 0; i < 5; ++i) {
    const auto e = testsupport::callError(p, "terminal.create", R"({"client_id":"alice"})");
    EXPECT_EQ(e.Code, "E_UPSTREAM");
    EXPECT_EQ(e.Message, "terminal: PTY 读写失败: 打开 PTY: 打开 /dev/ptmx: open /dev/ptmx: no such file or directory");
  }
  EXPECT_EQ(testsupport::openFDs(p.pid()), fds);
  EXPECT_EQ(testsupport::threadCount(p.pid()), threads);
  EXPECT_TRUE(testsupport::childrenOf(p.pid()).empty());
  EXPECT_EQ(num(callOK(p, "terminal.list"), "count"), 0);
  testsupport::stopCleanly(p);
}

TEST(FaultManager, FailingOpenerLeavesNothingOpen) {
  auto dir = host::TempDir::create("tirn-fault-");
  ASSERT_TRUE(dir);
  terminal::Options o;
  o.Shell = "/bin/sh";
  o.HomeDir = dir->file("home");
  o.History.Dir = dir->file("history");
  auto m = terminal::Manager::New(o, {.open = [] { return terminal::openPTYAt("/nonexistent/ptmx"); }});
  const auto ctx = terminal::Context::withTimeout(std::chrono::seconds(5));
  const int fds = testsupport::openFDs(::getpid());
  for (int i = 0; i < 5; ++i) {
    auto r = m->Create(ctx, "alice", "", 80, 24);
    ASSERT_FALSE(r);
    const pluginapi::Error e = plugin::mapTerminalError(r.error());
    EXPECT_EQ(e.Code, "E_UPSTREAM");
    EXPECT_EQ(e.Message,
              "terminal: PTY 读写失败: 打开 PTY: 打开 /nonexistent/ptmx: open /nonexistent/ptmx: no such file or "
              "directory");
  }
  EXPECT_EQ(testsupport::openFDs(::getpid()), fds);
  EXPECT_TRUE(testsupport::childrenOf(::getpid()).empty());
  EXPECT_TRUE(m->List("").empty());
  m->CloseAll();
  EXPECT_TRUE(testsupport::dirNames(dir->path()).empty());  // no home made, no history written
}

}  // namespace
