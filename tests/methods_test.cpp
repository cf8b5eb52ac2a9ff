// links: tirn_plugin
// The method layer without the process around it: the one handler table
// that routing reads, the error mapping onto the SDK's code list, and the
// handlers' answer (a result or an error, never both).
#include "plugin/methods.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/reply.h"
#include "plugin/serve.h"
#include "pluginapi/errors.h"
#include "terminal/manager.h"

namespace {

TEST(MethodTable, RoutesEveryVerbOfTheTableAndNothingElse) {
  const std::vector<std::string_view> want = {"create", "write",  "resize",  "read",         "close",
                                              "list",   "attach", "history", "history.clear"};
  EXPECT_EQ(plugin::terminalVerbs(), want);
  for (std::string_view verb : plugin::terminalVerbs()) {
    EXPECT_EQ(plugin::terminalVerb("terminal." + std::string(verb), "terminal"), verb);
    EXPECT_EQ(plugin::terminalVerb(verb, "terminal"), verb);
    EXPECT_EQ(plugin::terminalVerb("term2." + std::string(verb), "term2"), verb);
    EXPECT_FALSE(plugin::terminalVerb("terminal." + std::string(verb), "term2"));
  }
  for (std::string_view method : {"terminal.Read", "Terminal.read", "terminal.", "", "terminal.history.", "ping"})
    EXPECT_FALSE(plugin::terminalVerb(method, "terminal")) << method;
}

TEST(MethodTable, TerminalErrorsMapOntoTheSDKCodes) {
  struct Case {
    base::Error err;
    const base::Error* code = nullptr;
  };
  const Case cases[] = {
      {terminal::ErrInvalidArgument, &pluginapi::ErrInvalid},
      {terminal::ErrSessionNotFound, &pluginapi::ErrNotFound},
      {terminal::ErrNotOwner, &pluginapi::ErrUnauthorized},
      {terminal::ErrCursorExpired, &pluginapi::ErrConflict},
      {terminal::ErrSessionLimit, &pluginapi::ErrRateLimit},
      {terminal::ErrTimeout, &pluginapi::ErrUpstream},
      {terminal::ErrSessionClosed, &pluginapi::ErrConflict},
      {terminal::ErrPTYUnsupported, &pluginapi::ErrUnsupported},
      {terminal::ErrPTYIO, &pluginapi::ErrUpstream},
      {base::Error::make("history write failed"), &pluginapi::ErrInternal},
      {base::wrap2(terminal::ErrPTYIO, terminal::ErrInvalidArgument), &pluginapi::ErrInvalid},
  };
  for (const Case& c : cases) {
    const pluginapi::Error e = plugin::mapTerminalError(c.err);
    EXPECT_EQ(pluginapi::codeSentinel(e.Code), c.code) << c.err.text();
    EXPECT_EQ(e.Message, c.err.text());
  }
}

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tirn-methods-" + std::to_string(::getpid()));
    terminal::Options o;
    o.MaxSessions = 4;
    o.Shell = "/bin/sh";
    o.HomeDir = (dir_ / "home").string();
    o.History.Dir = (dir_ / "history").string();
    mgr_ = terminal::Manager::New(o);
    cfg_.MaxSessions = 4;
    cfg_.PluginID = "terminal";
    resp_.ID = "1";
  }
  void TearDown() override {
    mgr_->CloseAll();
    std::filesystem::remove_all(dir_);
  }
  plugin::MethodResult call(std::string_view verb, std::string params) {
    const auto ctx = terminal::Context::withTimeout(std::chrono::seconds(5));
    return plugin::handleTerminalVerb(ctx, verb, json::Raw{std::move(params)}, *mgr_, resp_, cfg_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<terminal::Manager> mgr_;
  plugin::Config cfg_;
  pluginapi::Response resp_;
};

TEST(Reply, EnvelopeAroundAResultIsTheEncodedResponse) {
  // Ids that hold what the probe's result looks like, or need escaping.
  const std::pair<std::string, std::string> ids[] = {
      {"1", ""}, {"0}", "0"}, {"\"quoted\"\n", "\u2028<&>"}, {std::string(300, '0'), "请求-7"}};
  for (const auto& [id, reqID] : ids) {
    SCOPED_TRACE(id);
    for (std::string result : {"0", R"({"data":"AAAA","cursor":3})", "[]"}) {
      const pluginapi::Response resp{.ID = id, .ReqID = reqID, .Result = {result}};
      const plugin::EnvelopeParts env = plugin::envelopeAround(resp);
      EXPECT_EQ(env.head + result + std::string(env.tail), json::encode(resp));
    }
  }
}

TEST_F(Handlers, AnswerWithAResultOrAnError) {
  auto list = call("list", "");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(*list, R"({"sessions":[],"count":0,"max_sessions":4})");

  auto history = call("history", R"({"limit":1000})");
  ASSERT_TRUE(history) << history.error().text();
  EXPECT_EQ(*history, R"({"enabled":true,"client_id":"default","entries":[],"count":0,"limit":200,"max_entries":200})");

  struct Refusal {
    std::string_view verb;
    std::string params;
    std::string code;
    std::string message;
  };
  const Refusal refusals[] = {
      {"create", "[]", "E_INVALID", "params 必须是 JSON 对象"},
      {"read", "{}", "E_INVALID", "session_id 必填"},
      {"read", R"({"session_id":"t-1","max_bytes":-1})", "E_INVALID", "max_bytes 不得为负数"},
      {"history", R"({"limit":-1})", "E_INVALID", "limit 不得为负数"},
      {"close", R"({"session_id":"t-0123456789abcdef"})", "E_NOTFOUND", "terminal: 会话不存在"},
      {"no.such.verb", "", "E_INTERNAL", "未接入的终端方法: no.such.verb"},
  };
  for (const Refusal& r : refusals) {
    auto got = call(r.verb, r.params);
    ASSERT_FALSE(got) << r.verb << " " << r.params << " answered " << *got;
    EXPECT_EQ(got.error().Code, r.code) << r.verb << " " << r.params;
    EXPECT_EQ(got.error().Message, r.message) << r.verb << " " << r.params;
  }
}

TEST_F(Handlers, DispatchPutsTheAnswerIntoTheResponse) {
  pluginapi::Request req;
  req.ID = "7";
  req.Method = "terminal.list";
  auto [ok, stopOK] = plugin::dispatch(req, *mgr_, base::Logger(), cfg_);
  EXPECT_FALSE(stopOK);
  EXPECT_EQ(json::encode(ok), R"({"type":"response","id":"7","result":{"sessions":[],"count":0,"max_sessions":4}})");

  req.Method = "terminal.read";
  auto [refused, stopRefused] = plugin::dispatch(req, *mgr_, base::Logger(), cfg_);
  EXPECT_FALSE(stopRefused);
  EXPECT_EQ(json::encode(refused),
            R"({"type":"response","id":"7","error":{"code":"E_INVALID","message":"session_id 必填"}})");
}

}  // namespace
