// links: tirn_terminal tirn_host
// The session manager with an injected clock, opener and id generator:
// sweep boundaries, the limit over all clients, check order, flush points.
#include "terminal/manager.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/tempdir.h"

namespace terminal {
namespace {

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = host::TempDir::create("tirn-mgr-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    Options o;
    o.MaxSessions = 2;
    o.IdleTimeout = std::chrono::seconds(60);
    o.Shell = "/bin/sh";
    o.HomeDir = dir_->file("home");
    o.History.Dir = dir_->file("history");
    // A day behind the system clock, so that a stamp taken from any other
    // clock shows.
    clock_ = base::now().add(-std::chrono::hours(24));
    // The fakes are the fixture's own, so a test may swap the opener or the
    // id source after the manager exists.
    mgr_ = Manager::New(
        o, {.now = [this] { return clock_; }, .open = [this] { return open_(); }, .ids = [this] { return ids_(); }});
  }
  void TearDown() override { mgr_->CloseAll(); }

  void advance(base::Duration d) { clock_ = clock_.add(d); }
  Info create(std::string_view client = "a") {
    auto info = mgr_->Create(ctx_, client, "", 80, 24);
    EXPECT_TRUE(info) << (info ? "" : info.error().text());
    return info.value_or(Info{});
  }

  std::optional<host::TempDir> dir_;
  base::Time clock_;
  std::function<base::Result<PTYPair>()> open_ = [] { return openPTY(); };
  std::function<base::Result<std::string>()> ids_ = [] { return newSessionID(); };
  std::unique_ptr<Manager> mgr_;
  Context ctx_ = Context::withTimeout(std::chrono::seconds(5));
};

TEST_F(ManagerTest, SweepBoundary) {
  const Info s = create();
  advance(std::chrono::seconds(60));  // idle exactly IdleTimeout: still there
  EXPECT_TRUE(mgr_->Resize(ctx_, "a", s.SessionID, 100, 30));
  advance(std::chrono::seconds(60) + std::chrono::nanoseconds(1));
  auto r = mgr_->Read(ctx_, "a", s.SessionID, std::nullopt, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrSessionNotFound);
  EXPECT_TRUE(mgr_->List("").empty());
}

TEST_F(ManagerTest, IdleSessionMakesRoomAtTheLimit) {
  const Info a = create("a");
  advance(std::chrono::seconds(30));
  create("b");  // the limit counts every client's sessions
  auto third = mgr_->Create(ctx_, "c", "", 80, 24);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), ErrSessionLimit);
  advance(std::chrono::seconds(31));  // a is idle for 61 s now, b for 31 s
  EXPECT_TRUE(mgr_->Create(ctx_, "c", "", 80, 24));
  auto gone = mgr_->Attach(ctx_, "a", a.SessionID, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ErrSessionNotFound);
}

TEST_F(ManagerTest, ForeignClientIsRefusedAndDoesNotRefresh) {
  const Info s = create("a");
  advance(std::chrono::seconds(40));
  auto w = mgr_->Write(ctx_, "b", s.SessionID, "x");
  EXPECT_TRUE(w.err.is(ErrNotOwner));
  EXPECT_EQ(w.written, 0);
  EXPECT_FALSE(mgr_->Close(ctx_, "b", s.SessionID));
  advance(std::chrono::seconds(21));  // 61 s since the owner's last request
  EXPECT_TRUE(mgr_->List("a").empty());
}

TEST_F(ManagerTest, CheckOrder) {
  int opened = 0, ids = 0;
  open_ = [&] {
    ++opened;
    return openPTY();
  };
  ids_ = [&] {
    ++ids;
    return newSessionID();
  };
  Context ended;
  ended.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  struct Case {
    base::Result<Info> got;
    std::string text;
  } cases[] = {
      {mgr_->Create(ended, "bad id", "", 0, 0), "terminal: 操作超时: context deadline exceeded"},
      {mgr_->Create(ctx_, "bad id", "", 0, 0), "terminal: 参数非法: cols/rows 必须在 1..1000"},
      {mgr_->Create(ctx_, "bad id", "relative", 80, 24), "terminal: 参数非法: client_id 仅允许字母、数字与 -_.:@"},
      {mgr_->Create(ctx_, "a", "sh", 80, 24), "terminal: 参数非法: shell 必须是规范绝对路径"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().text(), c.text);
  }
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(ids, 0);
  // Write: no bytes is a no-op before anything is examined; too many bytes
  // fail before the client id is.
  auto none = mgr_->Write(ctx_, "bad id", "t-nope", "");
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.written, 0);
  auto big = mgr_->Write(ctx_, "bad id", "t-nope", std::string(1048577, 'x'));
  EXPECT_EQ(big.err.text(), "terminal: 参数非法: 单次写入上限 1048576 字节");
}

TEST_F(ManagerTest, OpenerFailures) {
  open_ = [] { return base::Result<PTYPair>(base::fail(ErrPTYUnsupported)); };
  auto u = mgr_->Create(ctx_, "a", "", 80, 24);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), ErrPTYUnsupported);  // passed on unwrapped
  open_ = [] { return openPTYAt("/nonexistent/ptmx"); };
  auto f = mgr_->Create(ctx_, "a", "", 80, 24);
  ASSERT_FALSE(f);
  EXPECT_EQ(
      f.error().text(),
      "terminal: PTY 读写失败: 打开 PTY: 打开 /nonexistent/ptmx: open /nonexistent/ptmx: no such file or directory");
  ids_ = [] { return base::Result<std::string>(base::fail(base::Error::make("no entropy"))); };
  auto i = mgr_->Create(ctx_, "a", "", 80, 24);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().text(), "terminal: PTY 读写失败: 生成会话 id: no entropy");
  EXPECT_TRUE(mgr_->List("").empty());
}

TEST_F(ManagerTest, AttachValidatesCursorAndComputesExpiry) {
  const Info s = create();
  auto a = mgr_->Attach(ctx_, "a", s.SessionID, std::nullopt);
  ASSERT_TRUE(a);
  auto last = base::parseRFC3339(a->Info.LastActive);
  ASSERT_TRUE(last);
  EXPECT_EQ(a->IdleExpiresAt, base::formatRFC3339(last->add(std::chrono::seconds(60))));
  auto beyond = mgr_->Attach(ctx_, "a", s.SessionID, a->Cursor + 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(),
            fmt::format("terminal: 参数非法: 读游标 {} 超过当前偏移 {}", a->Cursor + 1, a->Cursor));
}

TEST_F(ManagerTest, ListOrderAndFilter) {
  const Info a = create("a");
  const Info b = create("b");
  auto all = mgr_->List("");
  ASSERT_EQ(all.size(), 2u);
  // Both were created at the same clock reading: session id order decides.
  EXPECT_EQ(all[0].SessionID, std::min(a.SessionID, b.SessionID));
  EXPECT_EQ(mgr_->List("b").size(), 1u);
  EXPECT_TRUE(mgr_->List("zz").empty());
}

TEST_F(ManagerTest, WrittenInputReachesHistoryAndCloseFlushes) {
  const Info s = create();
  ASSERT_EQ(mgr_->Write(ctx_, "a", s.SessionID, "echo one\n").written, 9);
  advance(std::chrono::milliseconds(100));  // inside the pacing window: memory only
  ASSERT_EQ(mgr_->Write(ctx_, "a", s.SessionID, "echo two\n").written, 9);
  const std::string file = dir_->file("history/session-" + s.SessionID + ".json");
  auto onDisk = [&] {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_NE(onDisk().find("\"seq\": 1"), std::string::npos);
  EXPECT_EQ(onDisk().find("\"seq\": 2"), std::string::npos);
  ASSERT_TRUE(mgr_->Close(ctx_, "a", s.SessionID));
  EXPECT_NE(onDisk().find("\"seq\": 2"), std::string::npos);  // closing a session flushes the history
  auto again = mgr_->Close(ctx_, "a", s.SessionID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrSessionNotFound);
  auto q = mgr_->History().Query("a", s.SessionID, 0);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 2u);
  EXPECT_EQ((*q)[0].Data, "echo two\n");
}

TEST_F(ManagerTest, ItsClockAlsoStampsTheHistory) {
  const Info s = create();
  ASSERT_EQ(mgr_->Write(ctx_, "a", s.SessionID, "x").written, 1);
  std::ifstream in(dir_->file("history/session-" + s.SessionID + ".json"));
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  const std::string stamp = base::formatRFC3339(clock_);
  EXPECT_NE(file.find("\"created_at\": \"" + stamp + "\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"at\": \"" + stamp + "\""), std::string::npos) << file;
}

TEST_F(ManagerTest, CloseAllTwice) {
  create("a");
  create("b");
  mgr_->CloseAll();
  EXPECT_TRUE(mgr_->List("").empty());
  mgr_->CloseAll();
}

}  // namespace
}  // namespace terminal
