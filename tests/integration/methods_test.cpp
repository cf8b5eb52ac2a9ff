// The nine terminal methods through the real binary and real shells:
// defaults, every wire-level failure, codes and messages, ownership, the
// idle sweep, history across a restart, and input hidden at a password
// prompt kept out of the history.
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/base64.h"
#include "base/timefmt.h"
#include "support/plugin_fixture.h"
#include "support/proc_probe.h"

namespace {

using testsupport::baseEnv;
using testsupport::callError;
using testsupport::callOK;
using testsupport::eventually;
using testsupport::flag;
using testsupport::num;
using testsupport::startReady;
using testsupport::str;

class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = host::TempDir::create("tirn-meth-");
    ASSERT_TRUE(d);
    state_.emplace(std::move(*d));
  }
  host::Plugin start(const std::vector<std::string>& extra = {}) { return startReady(baseEnv(state_->path(), extra)); }
  static std::string createSession(host::Plugin& p, const std::string& params = "{}") {
    return str(callOK(p, "terminal.create", params), "session_id");
  }
  static std::string b64(std::string_view s) { return base::base64Encode(s); }
  static std::string writeParams(const std::string& id, std::string_view data, const std::string& client = "") {
    return R"({"session_id":")" + id + R"(","client_id":")" + client + R"(","data":")" + b64(data) + R"("})";
  }
  // Reads until `needle` shows up in the session's output; returns it all.
  static std::string readUntil(host::Plugin& p, const std::string& id, const std::string& needle) {
    std::string out;
    eventually([&] {
      auto r = callOK(p, "terminal.read", R"({"session_id":")" + id + R"("})");
      out += *base::base64Decode(str(r, "data"));
      return out.contains(needle);
    });
    return out;
  }
  std::optional<host::TempDir> state_;
};

TEST_F(MethodsTest, CreateDefaultsAndParamsShape) {
  host::Plugin p = start();
  auto r = callOK(p, "terminal.create");
  EXPECT_TRUE(RE2::FullMatch(str(r, "session_id"), "t-[0-9a-f]{16}"));
  EXPECT_EQ(str(r, "client_id"), "default");
  EXPECT_EQ(str(r, "shell"), "/bin/bash");
  EXPECT_EQ(num(r, "cols"), 80);
  EXPECT_EQ(num(r, "rows"), 24);
  EXPECT_GT(num(r, "pid"), 0);
  auto nulls = callOK(p, "terminal.create", R"({"cols":null,"rows":null,"client_id":" c1 "})");
  EXPECT_EQ(num(nulls, "cols"), 80);
  EXPECT_EQ(str(nulls, "client_id"), "c1");
  struct Case {
    std::string method, params, code, message;
  } cases[] = {
      {"terminal.create", R"({"cols":0})", "E_INVALID", "terminal: 参数非法: cols/rows 必须在 1..1000"},
      {"terminal.create", "[]", "E_INVALID", "params 必须是 JSON 对象"},
      {"terminal.create", R"("x")", "E_INVALID", "params 必须是 JSON 对象"},
      {"terminal.create", R"({"shell":"bin/sh"})", "E_INVALID", "terminal: 参数非法: shell 必须是规范绝对路径"},
      // The system calls would see only "/bin/dash", the session the whole text.
      {"terminal.create", R"({"shell":"/bin/dash\u0000junk"})", "E_INVALID",
       "terminal: 参数非法: shell 不可用: invalid argument"},
      {"terminal.create", R"({"client_id":"a b"})", "E_INVALID",
       "terminal: 参数非法: client_id 仅允许字母、数字与 -_.:@"},
      {"terminal.write", "{}", "E_INVALID", "session_id 必填"},
      {"terminal.read", R"({"client_id":"x"})", "E_INVALID", "session_id 必填"},
      {"terminal.resize", "null", "E_INVALID", "session_id 必填"},
      {"terminal.attach", "{}", "E_INVALID", "session_id 必填"},
      {"terminal.close", "{}", "E_INVALID", "session_id 必填"},
      {"terminal.read", R"({"session_id":"t-x","max_bytes":-1})", "E_INVALID", "max_bytes 不得为负数"},
      {"terminal.history", R"({"limit":-1})", "E_INVALID", "limit 不得为负数"},
      {"terminal.list", R"({"client_id":"a b"})", "E_INVALID",
       "terminal: 参数非法: client_id 仅允许字母、数字与 -_.:@"},
      {"terminal.close", R"({"session_id":"t-0000000000000000"})", "E_NOTFOUND", "terminal: 会话不存在"},
      {"terminal.write", R"({"session_id":"t-0000000000000000","data":"eA=="})", "E_NOTFOUND", "terminal: 会话不存在"},
      {"terminal.write", R"({"session_id":"t-0000000000000000","data":"eA="})", "E_INVALID",
       "data 必须是标准 base64: illegal base64 data at input byte 3"},
      {"terminal.history", R"({"session_id":"../../etc"})", "E_INVALID",
       R"(terminal: 参数非法: 会话 id 形状非法: "../../etc")"},
  };
  for (const auto& c : cases) {
    auto e = callError(p, c.method, c.params);
    EXPECT_EQ(e.Code, c.code) << c.method << " " << c.params;
    EXPECT_EQ(e.Message, c.message) << c.method << " " << c.params;
  }
  auto typed = callError(p, "terminal.create", R"({"cols":"80"})");
  EXPECT_EQ(typed.Code, "E_INVALID");
  EXPECT_EQ(typed.Message.rfind("params 解析失败: ", 0), 0u) << typed.Message;
}

TEST_F(MethodsTest, SessionLimitCountsAllClients) {
  host::Plugin p = start();
  for (int i = 0; i < 4; ++i) createSession(p, R"({"client_id":"c)" + std::to_string(i) + R"("})");
  auto e = callError(p, "terminal.create", "{}");
  EXPECT_EQ(e.Code, "E_RATELIMIT");
  EXPECT_EQ(e.Message, "会话数已达上限 4，请先关闭空闲会话");
  auto list = callOK(p, "terminal.list", R"({"client_id":"  "})");
  EXPECT_EQ(num(list, "count"), 4);
  EXPECT_EQ(num(list, "max_sessions"), 4);
}

// A shell that has exited keeps its session and its slot until a client
// closes it; the session shows eof only once a read has seen the end, and
// that read carries the last output.
TEST_F(MethodsTest, AnExitedShellKeepsItsSlotUntilClosed) {
  host::Plugin p = start({"TIRN_TERMINAL_MAX_SESSIONS=1"});
  auto created = callOK(p, "terminal.create", R"({"shell":"/bin/cat"})");
  const std::string id = str(created, "session_id");
  const std::string who = R"({"session_id":")" + id + R"("})";
  callOK(p, "terminal.write", writeParams(id, "last\n\x04"));  // a line, then the end of cat's input
  ASSERT_TRUE(eventually([&] { return !testsupport::alive(static_cast<pid_t>(num(created, "pid"))); }));

  EXPECT_FALSE(flag(callOK(p, "terminal.list").find("sessions")->items.at(0), "eof"));
  EXPECT_FALSE(flag(callOK(p, "terminal.attach", who), "eof"));
  EXPECT_EQ(callError(p, "terminal.create", R"({"shell":"/bin/cat"})").Code, "E_RATELIMIT");
  auto last = callOK(p, "terminal.read", who);
  EXPECT_EQ(*base::base64Decode(str(last, "data")), "last\r\nlast\r\n");
  EXPECT_TRUE(flag(last, "eof"));
  EXPECT_TRUE(flag(callOK(p, "terminal.list").find("sessions")->items.at(0), "eof"));
  EXPECT_TRUE(flag(callOK(p, "terminal.attach", who), "eof"));
  EXPECT_EQ(callError(p, "terminal.create", R"({"shell":"/bin/cat"})").Code, "E_RATELIMIT");

  callOK(p, "terminal.close", who);
  callOK(p, "terminal.create", R"({"shell":"/bin/cat"})");
}

TEST_F(MethodsTest, WriteReadAttachResizeClose) {
  host::Plugin p = start();
  const std::string id = createSession(p);
  auto none = callOK(p, "terminal.write", R"({"session_id":")" + id + R"(","data":""})");
  EXPECT_EQ(num(none, "written"), 0);
  // base64 split by line feeds is accepted.
  const std::string folded = b64("echo marker-$((6*7))\n");
  const std::string split = folded.substr(0, 8) + "\\n" + folded.substr(8);
  auto w = callOK(p, "terminal.write", R"({"session_id":")" + id + R"(","data":")" + split + R"("})");
  EXPECT_EQ(num(w, "written"), 21);
  const std::string out = readUntil(p, id, "marker-42");
  ASSERT_NE(out.find("marker-42"), std::string::npos) << out;

  auto idle = callOK(p, "terminal.read", R"({"session_id":")" + id + R"(","max_bytes":0})");
  EXPECT_EQ(str(idle, "data"), "");
  EXPECT_EQ(num(idle, "bytes"), 0);
  const int64_t cursor = num(idle, "cursor");
  EXPECT_EQ(cursor, static_cast<int64_t>(out.size()));

  // Replay from the start of the stream, 5 bytes at a time.
  auto replay = callOK(p, "terminal.read", R"({"session_id":")" + id + R"(","cursor":0,"max_bytes":5})");
  EXPECT_TRUE(flag(replay, "replay"));
  EXPECT_EQ(num(replay, "cursor"), 5);
  EXPECT_EQ(*base::base64Decode(str(replay, "data")), out.substr(0, 5));
  auto beyond =
      callError(p, "terminal.read", R"({"session_id":")" + id + R"(","cursor":)" + std::to_string(cursor + 1) + "}");
  EXPECT_EQ(beyond.Code, "E_INVALID");
  EXPECT_EQ(beyond.Message,
            "terminal: 参数非法: 读游标 " + std::to_string(cursor + 1) + " 超过当前偏移 " + std::to_string(cursor));

  auto a = callOK(p, "terminal.attach", R"({"session_id":")" + id + R"(","cursor":0})");
  EXPECT_TRUE(flag(a, "attached"));
  EXPECT_EQ(num(a, "cursor"), cursor);
  EXPECT_EQ(num(a, "replay_bytes"), cursor);
  auto last = base::parseRFC3339(str(a, "last_active"));
  ASSERT_TRUE(last);
  EXPECT_EQ(str(a, "idle_expires_at"), base::formatRFC3339(last->add(std::chrono::minutes(30))));

  auto rs = callOK(p, "terminal.resize", R"({"session_id":")" + id + R"(","cols":120,"rows":40})");
  EXPECT_EQ(num(rs, "cols"), 120);
  EXPECT_EQ(num(rs, "rows"), 40);
  callOK(p, "terminal.write", writeParams(id, "stty size\n"));
  EXPECT_NE(readUntil(p, id, "40 120").find("40 120"), std::string::npos);
  auto noCols = callError(p, "terminal.resize", R"({"session_id":")" + id + R"(","rows":40})");
  EXPECT_EQ(noCols.Code, "E_INVALID");

  auto closed = callOK(p, "terminal.close", R"({"session_id":")" + id + R"("})");
  EXPECT_TRUE(flag(closed, "closed"));
  auto again = callError(p, "terminal.close", R"({"session_id":")" + id + R"("})");
  EXPECT_EQ(again.Code, "E_NOTFOUND");
  auto list = callOK(p, "terminal.list");
  EXPECT_EQ(num(list, "count"), 0);
  EXPECT_EQ(json::encode(*list.find("sessions")), "[]");
}

// A full-screen program draws at the terminal's size: the one it finds at
// its start and the new one after a resize. ncurses takes COLUMNS and LINES
// from the environment over the terminal's own size, so the shell must not
// be given them.
TEST_F(MethodsTest, ResizeReachesACursesProgram) {
  const std::string program = state_->path() + "/size.py";
  std::ofstream(program) << "import curses\n"
                            "s = curses.initscr()\n"
                            "curses.noecho(); curses.cbreak(); s.keypad(True)\n"
                            "first = s.getmaxyx()\n"
                            "s.addstr(0, 0, 'curses-ready'); s.refresh()\n"
                            "while s.getch() != curses.KEY_RESIZE: pass\n"
                            "after = s.getmaxyx()\n"
                            "curses.endwin()\n"
                            "print('size=%dx%d then %dx%d.' % (first + after))\n";
  host::Plugin p = start({"COLUMNS=132", "LINES=50"});  // inherited ones are dropped too
  const std::string id = createSession(p, R"({"cols":90,"rows":20})");
  callOK(p, "terminal.write", writeParams(id, "python3 " + program + "\n"));
  readUntil(p, id, "curses-ready");
  callOK(p, "terminal.resize", R"({"session_id":")" + id + R"(","cols":100,"rows":30})");
  const std::string out = readUntil(p, id, ".\r\n");
  EXPECT_NE(out.find("size=20x90 then 30x100."), std::string::npos) << out;
}

TEST_F(MethodsTest, ForeignClientRefusedOnEveryVerb) {
  host::Plugin p = start();
  const std::string id = createSession(p, R"({"client_id":"alice"})");
  const std::string who = R"("session_id":")" + id + R"(","client_id":"mallory")";
  for (const auto& [method, extra] :
       std::vector<std::pair<std::string, std::string>>{{"terminal.write", R"(,"data":"eA==")"},
                                                        {"terminal.read", ""},
                                                        {"terminal.resize", R"(,"cols":10,"rows":10)"},
                                                        {"terminal.attach", ""},
                                                        {"terminal.close", ""}}) {
    auto e = callError(p, method, "{" + who + extra + "}");
    EXPECT_EQ(e.Code, "E_UNAUTHORIZED") << method;
    EXPECT_EQ(e.Message, "terminal: 会话不属于当前调用方（会话 " + id + " 归属 \"alice\"）") << method;
  }
  EXPECT_EQ(num(callOK(p, "terminal.list", R"({"client_id":"alice"})"), "count"), 1);
  EXPECT_EQ(num(callOK(p, "terminal.list", R"({"client_id":"mallory"})"), "count"), 0);
}

TEST_F(MethodsTest, PartialWriteTellsWhatWasWritten) {
  host::Plugin p = start();
  const std::string script = state_->path() + "/noread.sh";
  { std::ofstream(script) << "#!/bin/sh\nexec sleep 600\n"; }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string id = createSession(p, R"({"shell":")" + script + R"("})");
  // Complete lines: canonical mode discards the rest of an overlong line,
  // so a chunk without line feeds keeps being taken although nobody reads.
  std::string chunk;
  while (chunk.size() < 1048576) chunk += "0123456789abcdef\n";
  chunk.resize(1048576);
  auto e = callError(p, "terminal.write", writeParams(id, chunk));
  EXPECT_EQ(e.Code, "E_UPSTREAM");
  int64_t written = 0;
  ASSERT_TRUE(
      RE2::FullMatch(e.Message, R"(terminal: 操作超时（已写入 (\d+)/1048576 字节，请勿重复发送整段）)", &written))
      << e.Message;
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 1048576);
}

TEST_F(MethodsTest, MegabyteWriteToAReadingShellIsWhole) {
  host::Plugin p = start();
  // Raw mode: no 4096-byte line limit, no echo filling the output side.
  const std::string out = state_->path() + "/received";
  const std::string script = state_->path() + "/reader.sh";
  { std::ofstream(script) << "#!/bin/sh\nstty raw -echo\necho ready\nexec cat >" << out << "\n"; }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string id = createSession(p, R"({"shell":")" + script + R"("})");
  readUntil(p, id, "ready");
  // Far more chunks than the device takes in one call times 64.
  const std::string chunk(1048576, 'x');
  auto r = p.call("terminal.write", writeParams(id, chunk));  // not callOK: it would print the megabyte
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_FALSE(r->Error) << pluginapi::errorText(r->Error);
  EXPECT_EQ(r->Result.text, R"({"written":1048576})");
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(out, ec) == chunk.size();
  }));
}

// The plugin starts with descriptors 3..1100 open (a wrapper opens them and
// execs it; the host closes everything above 2 in its children), so its
// socket and terminal masters all get numbers beyond what a select set can
// hold.
TEST_F(MethodsTest, SessionsWorkWithDescriptorNumbersAbove1024) {
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max < 2048) GTEST_SKIP() << "descriptor limit below 2048";
  struct rlimit raised = old;
  raised.rlim_cur = std::max<rlim_t>(old.rlim_cur, 2048);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  const std::string wrapper = state_->path() + "/many-fds";
  {
    std::ofstream(wrapper) << "#!/usr/bin/env python3\n"
                              "import os\n"
                              "null = os.open('/dev/null', os.O_RDONLY)\n"
                              "for fd in range(3, 1101):\n"
                              "    if fd != null: os.dup2(null, fd)\n"
                              "os.execv('"
                           << testsupport::pluginBinary() << "', ['tirn-terminal'])\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  host::StartOptions o;
  o.binary = wrapper;
  o.env = baseEnv(state_->path(), {});
  auto started = host::Plugin::start(std::move(o));
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(started) << started.error().text();
  host::Plugin p = std::move(*started);
  ASSERT_TRUE(p.handshake());

  const std::string id = createSession(p, R"({"shell":"/bin/sh"})");
  int highestPTY = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == "/dev/ptmx")
      highestPTY = std::max(highestPTY, std::stoi(e.path().filename().string()));
  }
  ASSERT_GT(highestPTY, 1024);
  const std::string cmd = "echo fd-$((6*7))\n";
  EXPECT_EQ(num(callOK(p, "terminal.write", writeParams(id, cmd)), "written"), static_cast<int64_t>(cmd.size()));
  EXPECT_NE(readUntil(p, id, "fd-42").find("fd-42"), std::string::npos);
}

TEST_F(MethodsTest, IdleSessionIsSweptAndItsShellEnds) {
  host::Plugin p = start({"TIRN_TERMINAL_IDLE_SEC=1"});
  auto r = callOK(p, "terminal.create");
  const std::string id = str(r, "session_id");
  const pid_t pid = static_cast<pid_t>(num(r, "pid"));
  // Listing sweeps without stamping activity: after a second of silence
  // from the owner the session is gone.
  ASSERT_TRUE(eventually([&] { return num(callOK(p, "terminal.list"), "count") == 0; }));
  EXPECT_EQ(callError(p, "terminal.attach", R"({"session_id":")" + id + R"("})").Code, "E_NOTFOUND");
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(MethodsTest, HistoryThroughTheWireAndAcrossRestart) {
  std::string id;
  {
    host::Plugin p = start();
    auto off = callOK(p, "terminal.history");
    EXPECT_TRUE(flag(off, "enabled"));
    EXPECT_EQ(num(off, "limit"), 50);
    EXPECT_EQ(num(callOK(p, "terminal.history", R"({"limit":1000})"), "limit"), 200);
    id = createSession(p);
    callOK(p, "terminal.write", writeParams(id, "echo first\n"));
    callOK(p, "terminal.write", writeParams(id, "echo second\n"));
    auto h = callOK(p, "terminal.history", R"({"client_id":""})");
    EXPECT_EQ(str(h, "client_id"), "default");
    EXPECT_EQ(num(h, "count"), 2);
    EXPECT_EQ(h.find("session_id"), nullptr);  // omitted when not asked for
    EXPECT_EQ(h.find("storage_error"), nullptr);
    const json::Value& newest = h.find("entries")->items.at(0);
    EXPECT_EQ(*base::base64Decode(str(newest, "data")), "echo second\n");
    EXPECT_EQ(num(newest, "seq"), 2);
    EXPECT_EQ(num(newest, "bytes"), 12);
    EXPECT_EQ(num(h, "max_entries"), 200);
    ASSERT_TRUE(p.stop());
  }
  host::Plugin p = start();
  auto h = callOK(p, "terminal.history", R"({"session_id":")" + id + R"("})");
  EXPECT_EQ(str(h, "session_id"), id);
  EXPECT_EQ(num(h, "count"), 2);
  auto foreign = callError(p, "terminal.history", R"({"client_id":"bob","session_id":")" + id + R"("})");
  EXPECT_EQ(foreign.Code, "E_UNAUTHORIZED");
  EXPECT_EQ(num(callOK(p, "terminal.history", R"({"client_id":"bob"})"), "count"), 0);
  auto cleared = callOK(p, "terminal.history.clear");
  EXPECT_EQ(num(cleared, "cleared_sessions"), 1);
  EXPECT_EQ(num(cleared, "cleared_entries"), 2);
  EXPECT_EQ(num(callOK(p, "history"), "count"), 0);
  EXPECT_FALSE(std::filesystem::exists(state_->path() + "/history/session-" + id + ".json"));
}

// A closed session whose file is pruned leaves the plugin's memory with it,
// so the history of a long-running plugin is what a restarted one shows.
TEST_F(MethodsTest, HistoryOfAPrunedClosedSessionIsTheSameAfterRestart) {
  const std::vector<std::string> oneFile = {"TIRN_TERMINAL_HISTORY_SESSIONS=1"};
  std::string closed, open;
  std::string before, beforeNamed;
  {
    host::Plugin p = start(oneFile);
    closed = createSession(p);
    callOK(p, "terminal.write", writeParams(closed, "echo closed\n"));
    callOK(p, "terminal.close", R"({"session_id":")" + closed + R"("})");
    // Older than any file written from now on, whatever the clock's grain.
    const std::string file = state_->path() + "/history/session-" + closed + ".json";
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(1));
    open = createSession(p);
    callOK(p, "terminal.write", writeParams(open, "echo open\n"));
    ASSERT_FALSE(std::filesystem::exists(file));
    before = json::encode(*callOK(p, "terminal.history").find("entries"));
    beforeNamed = json::encode(callOK(p, "terminal.history", R"({"session_id":")" + closed + R"("})"));
    ASSERT_TRUE(p.stop());
  }
  EXPECT_EQ(before.find(closed), std::string::npos) << before;
  EXPECT_NE(before.find(open), std::string::npos) << before;
  host::Plugin p = start(oneFile);
  EXPECT_EQ(json::encode(*callOK(p, "terminal.history").find("entries")), before);
  EXPECT_EQ(json::encode(callOK(p, "terminal.history", R"({"session_id":")" + closed + R"("})")), beforeNamed);
}

// 200 entries of 64 KiB (a legal setting, or the files of an earlier run
// with it) hold more base64 than one frame carries: the answer keeps the
// newest entries that fit, and the loop goes on.
TEST_F(MethodsTest, HistoryAnswerKeepsTheNewestEntriesThatFit) {
  constexpr int kEntries = 200;
  const std::string id = "t-00000000000000aa";
  std::string doc = R"({"version":1,"session_id":")" + id +
                    R"(","client_id":"default","created_at":"","updated_at":"","entries":[)";
  for (int seq = 1; seq <= kEntries; ++seq) {
    if (seq > 1) doc += ',';
    doc += R"({"seq":)" + std::to_string(seq) + R"(,"at":"2026-01-02T03:04:05Z","data":")" +
           b64(std::string(65536, static_cast<char>('a' + seq % 26))) +
           R"(","original_bytes":65536,"truncated":false})";
  }
  doc += "]}\n";
  const std::string dir = state_->path() + "/history";
  std::filesystem::create_directory(dir);
  std::ofstream(dir + "/session-" + id + ".json") << doc;
  host::Plugin p = start({"TIRN_TERMINAL_HISTORY_MAX=200", "TIRN_TERMINAL_HISTORY_ENTRY_BYTES=65536"});

  ASSERT_TRUE(p.send(p.newRequest("terminal.history", R"({"limit":200})")));
  auto payload = p.readFrame();
  ASSERT_TRUE(payload) << payload.error().text();
  auto env = pluginapi::DecodeFrame(*payload);
  ASSERT_TRUE(env);
  const pluginapi::Response* resp = pluginapi::asResponse(*env);
  ASSERT_NE(resp, nullptr);
  ASSERT_FALSE(resp->Error) << pluginapi::errorText(resp->Error);
  json::Value h;
  ASSERT_TRUE(json::decode(resp->Result.text, h));
  const auto& entries = h.find("entries")->items;
  ASSERT_FALSE(entries.empty());
  EXPECT_LT(entries.size(), size_t{kEntries});
  EXPECT_EQ(num(h, "count"), static_cast<int64_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(num(entries[i], "seq"), kEntries - static_cast<int64_t>(i));
  EXPECT_EQ(base::base64Decode(str(entries.back(), "data"))->size(), 65536u);
  // The next older entry (of the same size) would not have fitted.
  EXPECT_GT(payload->size() + 1 + json::encode(entries.back()).size(), size_t{pluginapi::MaxFrameBytes});

  EXPECT_EQ(num(callOK(p, "terminal.history", R"({"limit":3})"), "count"), 3);
}

TEST_F(MethodsTest, HistoryOff) {
  host::Plugin p = startReady(baseEnv(""));
  auto h = callOK(p, "terminal.history");
  EXPECT_FALSE(flag(h, "enabled"));
  EXPECT_EQ(json::encode(*h.find("entries")), "[]");
  EXPECT_EQ(num(h, "count"), 0);
  EXPECT_EQ(h.find("storage_error"), nullptr);
  auto c = callOK(p, "terminal.history.clear");
  EXPECT_EQ(num(c, "cleared_sessions"), 0);
}

// Whether the terminal of the shell `pid` waits for a password: canonical
// mode with echo off, read from its slave side the way `stty` would. Echo
// alone is not enough: readline turns it off at every prompt, in raw mode.
bool passwordPrompt(pid_t pid) {
  char tty[256] = {};
  if (::readlink(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), tty, sizeof tty - 1) <= 0) return false;
  const int fd = ::open(tty, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  termios t{};
  const bool off = ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) == 0;
  ::close(fd);
  return off;
}

TEST_F(MethodsTest, PasswordTypedWithEchoOffIsNotRecorded) {
  host::Plugin p = start();
  auto created = callOK(p, "terminal.create");
  const std::string id = str(created, "session_id");
  callOK(p, "terminal.write", writeParams(id, "read -s -p PW: secret; echo got-${#secret}\n"));
  readUntil(p, id, "PW:");
  ASSERT_TRUE(eventually([&] { return passwordPrompt(static_cast<pid_t>(num(created, "pid"))); }));
  callOK(p, "terminal.write", writeParams(id, "hunter2\n"));
  readUntil(p, id, "got-7");
  callOK(p, "terminal.write", writeParams(id, "echo visible\n"));
  auto h = callOK(p, "terminal.history", R"({"session_id":")" + id + R"("})");
  std::vector<std::string> recorded;
  for (const auto& e : h.find("entries")->items) recorded.push_back(*base::base64Decode(str(e, "data")));
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0], "echo visible\n");
  EXPECT_EQ(recorded[1], "read -s -p PW: secret; echo got-${#secret}\n");
}

}  // namespace
