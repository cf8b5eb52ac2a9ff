// The plugin process end to end: start-up failures, the hello, the log
// lines, the request loop's endings and the control methods.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "base/base64.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/plugin_fixture.h"
#include "support/proc_probe.h"
#include "support/terminal_calls.h"

namespace {

using testsupport::baseEnv;
using testsupport::callError;
using testsupport::callOK;
using testsupport::startPlugin;
using testsupport::startReady;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = host::TempDir::create("tirn-proc-");
    ASSERT_TRUE(d);
    state_.emplace(std::move(*d));
  }
  std::string state() const { return state_->path(); }
  std::optional<host::TempDir> state_;
};

// The one error line a failed start writes, and the exit status 1.
void expectExitLine(host::Plugin& p, const std::string& errPrefix) {
  auto st = p.waitExit(std::chrono::seconds(10));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->code, 1);
  const std::string err = p.stderrText();
  std::string why;
  ASSERT_TRUE(RE2::FullMatch(err, R"re(time=\S+ level=ERROR msg=插件退出 err="(.*)"\n)re", &why)) << err;
  EXPECT_EQ(why.rfind(errPrefix, 0), 0u) << err;
}

TEST_F(ProcessTest, StartFailsWithoutSocketVariable) {
  host::Plugin p = startPlugin(baseEnv(state()), /*setSocketEnv=*/false);
  expectExitLine(p, "缺少环境变量 TIRN_PLUGIN_SOCK");
}

TEST_F(ProcessTest, StartFailsWhenNothingListens) {
  const std::string sock = state() + "/none.sock";
  host::Plugin p = startPlugin(baseEnv(state(), {"TIRN_PLUGIN_SOCK=" + sock}), false);
  expectExitLine(p, "连接主壳 socket " + sock + ": ");
}

// The plugin's connect and hello bounded by 200 ms rather than 2 s.
const std::string kShortHandshake = "TIRN_TERMINAL_TEST_HANDSHAKE_MS=200";

// A socket that listens with no room in its backlog and never accepts: a
// blocking connect to it waits until someone accepts, which nobody will.
struct FullBacklog {
  explicit FullBacklog(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
    listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(listener.get(), sa, sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 0), 0);
    for (int i = 0; i < 8; ++i) {
      base::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(c.get(), sa, sizeof addr) != 0) {
        full = errno == EAGAIN;
        return;
      }
      queued.push_back(std::move(c));
    }
  }
  base::UniqueFd listener;
  std::vector<base::UniqueFd> queued;
  bool full = false;
};

TEST_F(ProcessTest, DialGivesUpOnAHostThatNeverAccepts) {
  const std::string sock = state() + "/full.sock";
  FullBacklog host(sock);
  ASSERT_TRUE(host.full);
  host::Plugin p = startPlugin(baseEnv(state(), {"TIRN_PLUGIN_SOCK=" + sock, kShortHandshake}), false);
  expectExitLine(p, "连接主壳 socket " + sock + ": dial unix " + sock + ": i/o timeout");
}

TEST_F(ProcessTest, HostThatNeverAnswersTimesOut) {
  host::Plugin p = startPlugin(baseEnv(state(), {kShortHandshake}));
  ASSERT_TRUE(p.readHello());
  const auto sent = std::chrono::steady_clock::now();
  expectExitLine(p, "读取 tirn.hello 响应: pluginapi: 帧不完整（连接提前结束）: ");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(190));
}

TEST_F(ProcessTest, RefusedHelloAnswers) {
  struct Case {
    std::function<pluginapi::Response(const pluginapi::Request&)> answer;
    std::string err;
  } cases[] = {
      {[](const pluginapi::Request& h) {
         return pluginapi::Response{"response", h.ID, h.ReqID, {R"({"ok":false})"}, {}};
       },
       "内核握手结果 ok=false"},
      {[](const pluginapi::Request& h) {
         return pluginapi::Response{"response", h.ID, h.ReqID, {R"({"ok":true,"protocol":"tirn.plugin.v2"})"}, {}};
       },
       R"(内核握手协议 \"tirn.plugin.v2\" 与 \"tirn.plugin.v1\" 不匹配)"},
      {[](const pluginapi::Request& h) {
         return pluginapi::Response{"response", h.ID, h.ReqID, {}, {}};
       },
       "解析 tirn.hello 结果: unexpected end of JSON input"},
      {[](const pluginapi::Request& h) {
         return pluginapi::Response{"response", h.ID, h.ReqID, {}, pluginapi::Error{"E_DENIED", "no", {}}};
       },
       "内核拒绝握手: E_DENIED: no"},
      {[](const pluginapi::Request& h) {
         return pluginapi::Response{"response", "other", h.ReqID, {R"({"ok":true})"}, {}};
       },
       R"(tirn.hello 响应 id=\"other\" 与请求 \")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    host::Plugin p = startPlugin(baseEnv(state()));
    auto hello = p.readHello();
    ASSERT_TRUE(hello);
    ASSERT_TRUE(p.send(c.answer(*hello)));
    expectExitLine(p, c.err);
  }
  host::Plugin p = startPlugin(baseEnv(state()));
  ASSERT_TRUE(p.readHello());
  ASSERT_TRUE(p.send(pluginapi::Ping{"ping", 1}));
  expectExitLine(p, "tirn.hello 响应帧类型是 pluginapi.Ping，不是 response");
}

TEST_F(ProcessTest, AcceptedHelloResultsAndParams) {
  // Only "ok" and "protocol" are read: a version outside "requires_tirn" or
  // capabilities granted in part change nothing.
  for (const char* result : {R"({"ok":true})", R"({"ok":true,"protocol":"tirn.plugin.v1"})",
                             R"({"ok":true,"tirn_version":"9.9.9","capabilities":["system:read"]})"}) {
    host::Plugin p = startPlugin(baseEnv(state(), {"TIRN_PLUGIN_TOKEN=s3cr=t"}));
    auto hello = p.readHello();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->ReqID, "r-" + hello->ID.substr(0, 8));
    EXPECT_TRUE(RE2::FullMatch(hello->ID, "[0-9a-f]{32}")) << hello->ID;
    EXPECT_EQ(hello->TimeoutMS, 0);
    const std::string params =
        R"(\{"plugin_id":"terminal","id":"terminal","version":"0.2.3","protocol":"tirn.plugin.v1",)"
        R"("requires_tirn":"\\u003e=0\.1\.0 \\u003c0\.2\.0","pid":)" +
        std::to_string(p.pid()) +
        R"(,"capabilities":\["system:read","system:admin","proc:write"\],"started_at":"[0-9T:.\-+Z]+","token":"s3cr=t"\})";
    EXPECT_TRUE(RE2::FullMatch(hello->Params.text, params)) << hello->Params.text;
    ASSERT_TRUE(p.send(pluginapi::Response{"response", hello->ID, hello->ReqID, {result}, {}}));
    auto ping = callOK(p, "tirn.ping");
    EXPECT_EQ(testsupport::str(ping, "status"), "ready");
    auto st = p.stop();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
  }
  host::Plugin p = startPlugin(baseEnv(state()));
  auto hello = p.readHello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Params.text.find("token"), std::string::npos);  // only when set
  host::Plugin q = startPlugin(baseEnv(state()));
  auto hello2 = q.readHello();
  ASSERT_TRUE(hello2);
  EXPECT_NE(hello->ID, hello2->ID);
}

TEST_F(ProcessTest, LogLinesByLevel) {
  {
    host::Plugin p = startReady(baseEnv(state(), {"TIRN_LOG_LEVEL= INFO "}));
    ASSERT_TRUE(p.stop());
    const std::string err = p.stderrText();
    EXPECT_TRUE(RE2::PartialMatch(
        err,
        R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="hello 完成" plugin_id=terminal version=0\.2\.3\n)"))
        << err;
    EXPECT_NE(err.find("level=INFO msg=\"收到 tirn.shutdown，关闭全部终端会话\"\n"), std::string::npos) << err;
  }
  for (const char* level : {"verbose", ""}) {
    host::Plugin p = startReady(baseEnv(state(), {std::string("TIRN_LOG_LEVEL=") + level}));
    ASSERT_TRUE(p.stop());
    EXPECT_EQ(p.stderrText(), "") << level;
  }
}

TEST_F(ProcessTest, HistoryWarningOnceAfterHandshake) {
  const std::string warn =
      "level=WARN msg=\"命令历史未启用：TIRN_STATE_DIR 未设置或 TIRN_TERMINAL_HISTORY=off，write 输入不落盘\"\n";
  host::Plugin p = startPlugin(baseEnv(""));
  auto hello = p.readHello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(p.stderrText(), "");  // nothing before the answer
  ASSERT_TRUE(p.answerHello(*hello));
  callOK(p, "tirn.ping");
  ASSERT_TRUE(p.stop());
  const std::string err = p.stderrText();
  ASSERT_NE(err.find(warn), std::string::npos) << err;
  EXPECT_EQ(err.find(warn), err.rfind(warn));
  host::Plugin q = startReady(baseEnv(state()));
  ASSERT_TRUE(q.stop());
  EXPECT_EQ(q.stderrText(), "");
}

TEST_F(ProcessTest, ControlMethods) {
  host::Plugin p = startReady(baseEnv(state()));
  auto ping = p.call("tirn.ping");
  ASSERT_TRUE(ping);
  EXPECT_TRUE(
      RE2::FullMatch(ping->Result.text, R"(\{"status":"ready","uptime_s":0,"goroutines":[1-9]\d*,"rss_kb":[1-9]\d*\})"))
      << ping->Result.text;
  for (int i = 0; i < 2; ++i) {
    auto reload = p.call("tirn.reload");
    ASSERT_TRUE(reload);
    EXPECT_EQ(reload->Result.text, R"({"ok":true,"config_digest":""})");
  }
  auto req = p.newRequest("tirn.ping");
  req.TimeoutMS = 1;
  ASSERT_TRUE(p.roundTrip(req));
  auto shutdown = p.call("tirn.shutdown");
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->Result.text, R"({"ok":true})");
  EXPECT_FALSE(shutdown->Error);
  auto st = p.waitExit(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// Requests sent together are answered one by one, in the order sent.
TEST_F(ProcessTest, RequestsAreAnsweredInOrder) {
  host::Plugin p = startReady(baseEnv(state()));
  std::vector<pluginapi::Request> sent;
  for (const char* method : {"terminal.create", "tirn.ping", "terminal.list", "nope", "tirn.reload"}) {
    sent.push_back(p.newRequest(method));
    ASSERT_TRUE(p.send(sent.back()));
  }
  for (const auto& req : sent) {
    auto resp = p.readResponse();
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->ID, req.ID);
  }
  testsupport::stopCleanly(p);
}

// Every shell knows the socket's path, so the host stops listening there
// once the plugin is connected: nobody can dial in after it.
TEST_F(ProcessTest, ShellsInheritASocketPathThatNoLongerTakesConnections) {
  host::Plugin p = startReady(baseEnv(state()));
  const auto s = testsupport::createSession(p, "alice");
  const auto env = testsupport::environOf(static_cast<pid_t>(s.pid));
  EXPECT_NE(std::find(env.begin(), env.end(), "TIRN_PLUGIN_SOCK=" + p.socketPath()), env.end());
  base::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.socketPath().data(), p.socketPath().size());
  EXPECT_NE(::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, ENOENT);
  testsupport::stopCleanly(p);
}

TEST_F(ProcessTest, RoutingIsExactAndCaseSensitive) {
  host::Plugin p = startReady(baseEnv(state(), {"TIRN_PLUGIN_ID=term2"}));
  for (const char* m : {"TIRN.PING", "Terminal.read", "terminal.Read", "terminal.read", "nope"}) {
    auto e = callError(p, m, "{}");
    EXPECT_EQ(e.Code, "E_NOTFOUND") << m;
    EXPECT_EQ(e.Message, std::string("未知方法: ") + m);
  }
  // The plugin id prefix is optional; the verb itself is routed.
  for (const char* m : {"term2.list", "list"}) {
    auto r = callOK(p, m);
    EXPECT_EQ(testsupport::num(r, "count"), 0) << m;
  }
  // No method at all, an empty id, and frames that are not requests.
  pluginapi::Request bare;
  bare.ID = "";
  ASSERT_TRUE(p.sendFrame(R"({"type":"ping","ts":1})"));
  ASSERT_TRUE(p.sendFrame(R"({"type":"response","id":"x"})"));
  ASSERT_TRUE(p.send(bare));
  auto resp = p.readResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ID, "");
  EXPECT_EQ(resp->Error->Message, "未知方法: ");
  auto raw = json::encode(*resp);
  EXPECT_EQ(raw, R"({"type":"response","id":"","error":{"code":"E_NOTFOUND","message":"未知方法: "}})");
}

// An answer too large for a frame is replaced by an error for the same id
// and the loop goes on. When the ids leave no room even for that error, the
// request goes unanswered with one error line, and the loop still goes on:
// the sessions of every client survive it.
TEST_F(ProcessTest, AnswersTooLargeForAFrame) {
  // Each "<" is one byte in the request and six ("\u003c") in the answer.
  const std::string angles(1'500'000, '<');
  host::Plugin p = startReady(baseEnv(state()));
  ASSERT_TRUE(p.sendFrame(R"({"type":"request","id":"long-method","method":")" + angles + R"("})"));
  auto resp = p.readResponse();
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(
      json::encode(*resp),
      R"({"type":"response","id":"long-method","error":{"code":"E_INTERNAL","message":"pluginapi: 帧载荷超过 8 MiB 上限"}})");

  const auto session = testsupport::createSession(p, "alice", "/bin/cat");
  testsupport::typeText(p, "alice", session.id, "still here\n");
  // A req_id that grows to 18 MiB in any answer, and an id that fills a
  // request frame exactly, leaving no room for the envelope of an answer.
  const std::string hugeReqID(size_t{3} << 20, '<');
  const std::string envelope = R"({"type":"request","id":"","method":"tirn.ping"})";
  const std::string fullID(pluginapi::MaxFrameBytes - envelope.size(), 'a');
  ASSERT_EQ(fullID.size(), 8'388'561u);
  ASSERT_TRUE(
      p.sendFrame(R"({"type":"request","id":"big-req-id","req_id":")" + hugeReqID + R"(","method":"tirn.ping"})"));
  ASSERT_TRUE(p.sendFrame(R"({"type":"request","id":")" + fullID + R"(","method":"tirn.ping"})"));

  // Neither is answered: the next frame is the answer to the next request.
  auto ping = p.call("tirn.ping");
  ASSERT_TRUE(ping) << ping.error().text();
  EXPECT_FALSE(ping->Error) << ping->Error->Message;
  EXPECT_NE(testsupport::readUntil(p, "alice", session.id, "still here\r\nstill here").find("still here"),
            std::string::npos);
  const std::string err = p.stderrText();
  for (const char* ids : {"id_bytes=10 req_id_bytes=3145728", "id_bytes=8388561 req_id_bytes=0"})
    EXPECT_TRUE(RE2::PartialMatch(err, std::string(R"re(level=ERROR msg=响应超过帧上限，未发送 method=tirn.ping )re") +
                                           ids + R"re( err="pluginapi: 帧载荷超过 8 MiB 上限"\n)re"))
        << err;
  testsupport::stopCleanly(p);
}

TEST_F(ProcessTest, LoopEndings) {
  {
    host::Plugin p = startReady(baseEnv(state()));
    p.closeConnection();
    auto st = p.waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
  }
  {
    // A header without its payload is a close too.
    host::Plugin p = startReady(baseEnv(state()));
    ASSERT_TRUE(p.sendBytes(std::string("\0\0\0\x10", 4)));
    p.closeConnection();
    auto st = p.waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
  }
  {
    host::Plugin p = startReady(baseEnv(state()));
    ASSERT_TRUE(p.sendFrame(R"({"type":"request","id":5})"));
    expectExitLine(p, "解码帧失败: pluginapi: 帧载荷不是合法 JSON 信封: ");
  }
  {
    host::Plugin p = startReady(baseEnv(state()));
    ASSERT_TRUE(p.sendBytes(std::string("\0\x80\0\x01", 4)));
    expectExitLine(p, "读帧失败: pluginapi: 帧载荷超过 8 MiB 上限");
  }
}

// A host that goes away before its answer is written ends the process with
// the write error, not with SIGPIPE; and shells never inherit an ignored
// SIGPIPE from the plugin.
TEST_F(ProcessTest, GoneHostIsAWriteErrorAndShellsKeepDefaultSignals) {
  {
    host::Plugin p = startReady(baseEnv(state()));
    ASSERT_TRUE(p.sendFrame(json::encode(p.newRequest("terminal.create"))));
    p.closeConnection();
    auto st = p.waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited()) << st->text();
    EXPECT_EQ(st->code, 1);
    EXPECT_NE(p.stderrText().find("err=\"写响应失败: pluginapi: 写帧失败: "), std::string::npos) << p.stderrText();
  }
  host::Plugin p = startReady(baseEnv(state()));
  auto created = callOK(p, "terminal.create");
  const std::string id = testsupport::str(created, "session_id");
  callOK(p, "terminal.write",
         R"({"session_id":")" + id + R"(","data":")" + base::base64Encode("grep SigIgn /proc/self/status\n") + R"("})");
  std::string out;
  ASSERT_TRUE(testsupport::eventually([&] {
    auto r = callOK(p, "terminal.read", R"({"session_id":")" + id + R"("})");
    out += *base::base64Decode(testsupport::str(r, "data"));
    return RE2::PartialMatch(out, R"(SigIgn:\s+[0-9a-f]{16})");
  })) << out;
  std::string ignored;
  ASSERT_TRUE(RE2::PartialMatch(out, R"(SigIgn:\s+([0-9a-f]{16}))", &ignored));
  EXPECT_EQ((std::stoull(ignored, nullptr, 16) >> (SIGPIPE - 1)) & 1, 0u) << ignored;
}

}  // namespace
