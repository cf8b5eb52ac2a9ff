// What one client can do to another's sessions (nothing), where the token
// goes (nowhere), who may read history files (the owner), which session ids
// may become paths (only those of the session-id shape), and what is read as
// a history file (only a regular file: nothing else may block the plugin).
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/quote.h"
#include "support/plugin_fixture.h"
#include "support/proc_probe.h"
#include "support/terminal_calls.h"
#include "support/test_helpers.h"

namespace {

using testsupport::baseEnv;
using testsupport::callError;
using testsupport::callOK;
using testsupport::jsonString;
using testsupport::num;
using testsupport::str;

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = host::TempDir::create("tirn-sec-");
    ASSERT_TRUE(d);
    tmp_.emplace(std::move(*d));
    state_ = tmp_->file("state");
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  }
  std::optional<host::TempDir> tmp_;
  std::string state_;
};

std::string sessionParams(const std::string& id, const std::string& client, const std::string& more = "") {
  return "{\"session_id\":" + jsonString(id) + ",\"client_id\":" + jsonString(client) + more + "}";
}

const json::Value* listed(const json::Value& list, const std::string& id) {
  const json::Value* sessions = list.find("sessions");
  if (sessions == nullptr) return nullptr;
  for (const auto& s : sessions->items)
    if (str(s, "session_id") == id) return &s;
  return nullptr;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using testsupport::readFile;

TEST_F(SecurityTest, ForeignClientsAreRefusedAndChangeNothing) {
  host::Plugin p = testsupport::startReady(baseEnv(state_));
  const auto s = testsupport::createSession(p, "alice");
  testsupport::typeText(p, "alice", s.id, "echo owner-$((6*7))\n");
  testsupport::readUntil(p, "alice", s.id, "owner-42");
  // Output waiting that only the owner may take: the shell touches a file
  // once it has echoed.
  const std::string echoed = tmp_->file("echoed");
  testsupport::typeText(p, "alice", s.id, "echo pending-$((1+1)); : > " + echoed + "\n");
  ASSERT_TRUE(testsupport::eventually([&] { return ::access(echoed.c_str(), F_OK) == 0; }));
  const json::Value before = *listed(callOK(p, "terminal.list", R"({"client_id":"alice"})"), s.id);
  const json::Value historyBefore = callOK(p, "terminal.history", sessionParams(s.id, "alice"));
  ASSERT_EQ(num(historyBefore, "count"), 2);

  const std::string notOwner = "terminal: 会话不属于当前调用方（会话 " + s.id + " 归属 \"alice\"）";
  const std::string notHistoryOwner = "terminal: 会话不属于当前调用方: 历史属于 \"alice\"";
  const std::string intruder = base::base64Encode("echo intruder\n");
  // "" is the default client, "Alice" differs by case only.
  for (const std::string foreign : {"mallory", "", "Alice"}) {
    const struct {
      const char* method;
      std::string more;
      std::string message;
    } calls[] = {
        {"terminal.write", ",\"data\":\"" + intruder + "\"", notOwner},
        {"terminal.resize", R"(,"cols":100,"rows":30)", notOwner},
        {"terminal.read", "", notOwner},
        {"terminal.read", R"(,"cursor":0)", notOwner},
        {"terminal.attach", "", notOwner},
        {"terminal.attach", R"(,"cursor":0)", notOwner},
        {"terminal.close", "", notOwner},
        {"terminal.history", "", notHistoryOwner},
        {"terminal.history.clear", "", notHistoryOwner},
    };
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(c.method) + c.more + " by " + base::quote(foreign));
      const auto e = callError(p, c.method, sessionParams(s.id, foreign, c.more));
      EXPECT_EQ(e.Code, "E_UNAUTHORIZED");
      EXPECT_EQ(e.Message, c.message);
    }
    if (foreign.empty()) continue;  // a blank filter lists every client's sessions
    const json::Value theirs = callOK(p, "terminal.list", "{\"client_id\":" + jsonString(foreign) + "}");
    EXPECT_EQ(listed(theirs, s.id), nullptr) << foreign;
  }

  // The session is as it was: open, same size, activity not refreshed, no
  // output taken, no input recorded.
  const json::Value list = callOK(p, "terminal.list", R"({"client_id":"alice"})");
  const json::Value* after = listed(list, s.id);
  ASSERT_NE(after, nullptr);
  for (const char* key : {"cols", "rows", "cursor"}) EXPECT_EQ(num(*after, key), num(before, key)) << key;
  EXPECT_EQ(str(*after, "last_active"), str(before, "last_active"));
  const json::Value historyAfter = callOK(p, "terminal.history", sessionParams(s.id, "alice"));
  EXPECT_EQ(json::encode(historyAfter), json::encode(historyBefore));
  const std::string out = testsupport::readUntil(p, "alice", s.id, "pending-2");
  EXPECT_EQ(out.find("intruder"), std::string::npos) << out;
  testsupport::stopCleanly(p);
}

TEST_F(SecurityTest, TokenReachesNoShellAndNoLogLine) {
  const std::string token = "tok-" + std::to_string(::getpid()) + "-c0ffee";
  const std::vector<std::string> settings = {"TIRN_PLUGIN_TOKEN=" + token, "TIRN_LOG_LEVEL=debug"};
  std::vector<std::string> logs;
  {
    // debug (a frame that is not a request), info (hello, shutdown), and a
    // shell's environment seen from inside and from /proc.
    host::Plugin p = testsupport::startReady(baseEnv(state_, settings));
    const auto s = testsupport::createSession(p, "alice");
    for (const auto& entry : testsupport::environOf(static_cast<pid_t>(s.pid))) {
      EXPECT_EQ(entry.find(token), std::string::npos) << entry;
      EXPECT_NE(entry.rfind("TIRN_PLUGIN_TOKEN=", 0), 0u) << entry;
    }
    testsupport::typeText(p, "alice", s.id, "env; echo env-$((2+3))\n");
    const std::string out = testsupport::readUntil(p, "alice", s.id, "env-5");
    EXPECT_EQ(out.find(token), std::string::npos);
    EXPECT_NE(out.find("TIRN_TERMINAL_SESSION=" + s.id), std::string::npos) << out;
    ASSERT_TRUE(p.sendFrame(R"({"type":"ping","ts":1})"));
    callError(p, "terminal.create", R"({"shell":"/nonexistent/sh"})");
    callError(p, "terminal.write", R"({"session_id":"t-0000000000000000","data":"eA=="})");
    callError(p, "nope");
    testsupport::stopCleanly(p);
    logs.push_back(p.stderrText());
    EXPECT_NE(logs.back().find("level=DEBUG"), std::string::npos) << logs.back();
    EXPECT_NE(logs.back().find("level=INFO"), std::string::npos) << logs.back();
  }
  {
    // warn: history off.
    host::Plugin p = testsupport::startReady(baseEnv("", settings));
    testsupport::stopCleanly(p);
    logs.push_back(p.stderrText());
    EXPECT_NE(logs.back().find("level=WARN"), std::string::npos) << logs.back();
  }
  {
    // error: the host refuses the hello and the plugin exits.
    host::Plugin p = testsupport::startPlugin(baseEnv(state_, settings));
    auto hello = p.readHello();
    ASSERT_TRUE(hello);
    EXPECT_NE(hello->Params.text.find(token), std::string::npos);  // the hello is where it belongs
    ASSERT_TRUE(p.send(pluginapi::Response{"response", hello->ID, hello->ReqID, {R"({"ok":false})"}, {}}));
    ASSERT_TRUE(p.waitExit(std::chrono::seconds(10)));
    logs.push_back(p.stderrText());
    EXPECT_NE(logs.back().find("level=ERROR"), std::string::npos) << logs.back();
  }
  for (const auto& log : logs) EXPECT_EQ(log.find(token), std::string::npos) << log;
  for (const auto& name : testsupport::dirNames(state_ + "/history"))
    EXPECT_EQ(readFile(state_ + "/history/" + name).find(token), std::string::npos) << name;
}

TEST_F(SecurityTest, HistoryIsOwnerOnlyWhateverTheUmask) {
  // A history directory that someone opened up, and a plugin started with
  // an empty file-creation mask.
  ASSERT_EQ(::mkdir((state_ + "/history").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((state_ + "/history").c_str(), 0777), 0);
  const mode_t old = ::umask(0);
  host::Plugin p = testsupport::startReady(baseEnv(state_));
  ::umask(old);
  const auto s = testsupport::createSession(p, "alice");
  testsupport::typeText(p, "alice", s.id, "true\n");
  const std::string file = state_ + "/history/session-" + s.id + ".json";
  ASSERT_TRUE(testsupport::eventually([&] { return modeOf(file) != 0; }));
  EXPECT_EQ(modeOf(state_ + "/history"), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(state_ + "/home"), 0700u);
  testsupport::stopCleanly(p);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(testsupport::dirNames(state_ + "/history"), std::vector<std::string>{"session-" + s.id + ".json"});
}

// A tree's names and contents, for proving nothing was touched.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& name : testsupport::dirNames(root)) {
    const std::string path = root + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[path + "/"] = "";
      for (auto& [k, v] : snapshot(path)) out[k] = v;
    } else {
      out[path] = readFile(path);
    }
  }
  return out;
}

std::string historyDoc(const std::string& id) {
  return "{\"version\":1,\"session_id\":" + jsonString(id) +
         ",\"client_id\":\"alice\",\"created_at\":\"\",\"updated_at\":\"\",\"entries\":[{\"seq\":1,\"at\":\"\","
         "\"data\":\"c2VjcmV0Cg==\",\"original_bytes\":7,\"truncated\":false}]}\n";
}

TEST_F(SecurityTest, OnlySessionIDsOfTheShapeBecomePaths) {
  const std::string history = state_ + "/history";
  ASSERT_EQ(::mkdir(history.c_str(), 0700), 0);
  // Each hostile id, and the file a careless join of it would reach, holding
  // a history that would load if it were ever read.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"/../../victim", state_ + "/victim.json"},
      {"/../t-0123456789abcdef", history + "/t-0123456789abcdef.json"},
      {"t-0123456789abcdef/../../../outside", tmp_->file("outside.json")},
      {"T-0123456789ABCDEF", history + "/session-T-0123456789ABCDEF.json"},
      {"t-0123456789abcde", history + "/session-t-0123456789abcde.json"},
      {"t-0123456789abcdef0", history + "/session-t-0123456789abcdef0.json"},
      {" t-0123456789abcdef", history + "/session- t-0123456789abcdef.json"},
      {"t-0123456789abcdef\n", history + "/session-t-0123456789abcdef\n.json"},
  };
  for (const auto& [id, path] : hostile) {
    std::ofstream(path) << historyDoc(id);
    ASSERT_FALSE(readFile(path).empty()) << path;
  }
  host::Plugin p = testsupport::startReady(baseEnv(state_));
  const auto files = snapshot(tmp_->path());

  for (const auto& [id, path] : hostile) {
    SCOPED_TRACE(base::quote(id));
    const std::string shape = "terminal: 参数非法: 会话 id 形状非法: " + base::quote(id);
    for (const char* method : {"terminal.history", "terminal.history.clear"}) {
      const auto e = callError(p, method, sessionParams(id, "alice"));
      EXPECT_EQ(e.Code, "E_INVALID") << method;
      EXPECT_EQ(e.Message, shape) << method;
    }
    // The session verbs look ids up among open sessions only.
    for (const auto& [method, more] :
         std::vector<std::pair<std::string, std::string>>{{"terminal.write", R"(,"data":"eA==")"},
                                                          {"terminal.read", ""},
                                                          {"terminal.attach", ""},
                                                          {"terminal.resize", R"(,"cols":10,"rows":10)"},
                                                          {"terminal.close", ""}}) {
      EXPECT_EQ(callError(p, method, sessionParams(id, "alice", more)).Code, "E_NOTFOUND") << method;
    }
  }
  // The directory scan skips every name that is not of the shape.
  const json::Value all = callOK(p, "terminal.history", R"({"client_id":"alice"})");
  EXPECT_EQ(num(all, "count"), 0) << json::encode(all);
  callOK(p, "terminal.history.clear", R"({"client_id":"alice"})");
  EXPECT_EQ(str(all, "storage_error"), "<absent>");
  EXPECT_EQ(snapshot(tmp_->path()), files);
  testsupport::stopCleanly(p);
}

TEST_F(SecurityTest, AFIFOForAHistoryFileNeverBlocksThePlugin) {
  const std::string history = state_ + "/history";
  ASSERT_EQ(::mkdir(history.c_str(), 0700), 0);
  const std::string good = "t-0000000000000001", fifoID = "t-00000000000000ff";
  std::ofstream(history + "/session-" + good + ".json") << historyDoc(good);
  const std::string fifo = history + "/session-" + fifoID + ".json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused = "读取命令历史: read " + fifo + ": not a regular file";

  host::Plugin p = testsupport::startReady(baseEnv(state_));
  // The scan loads the file before the FIFO, then stops at it.
  auto e = callError(p, "terminal.history", R"({"client_id":"alice"})");
  EXPECT_EQ(e.Code, "E_INTERNAL");
  EXPECT_EQ(e.Message, refused);
  callOK(p, "tirn.ping");
  e = callError(p, "terminal.history", sessionParams(fifoID, "alice"));
  EXPECT_EQ(e.Code, "E_INTERNAL");
  EXPECT_EQ(e.Message, refused);
  const json::Value all = callOK(p, "terminal.history", R"({"client_id":"alice"})");
  EXPECT_EQ(num(all, "count"), 1) << json::encode(all);
  EXPECT_EQ(str(all, "storage_error"), refused);
  testsupport::stopCleanly(p);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
