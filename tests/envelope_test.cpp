// links: tirn_pluginapi
#include "pluginapi/envelope.h"

#include <gtest/gtest.h>

namespace {

using pluginapi::DecodeFrame;
using pluginapi::envelopeTypeName;

TEST(Envelope, EncodingKeepsKeyOrderAndOmitRules) {
  pluginapi::Response withResult;
  withResult.ID = "1";
  withResult.Result = json::Raw{R"({"ok":true})"};

  pluginapi::Response withError;
  withError.ID = "2";
  withError.ReqID = "r-2";
  withError.Error = pluginapi::Error{"E_NOTFOUND", "x", {}};

  pluginapi::Response emptyID;  // the id is written even when empty

  pluginapi::Request bare;
  bare.ID = "3";
  bare.Method = "tirn.ping";

  pluginapi::Request full{"request", "4", "r-4", "terminal.read", json::Raw{R"({"a":[1, 2]})"}, 5000};

  pluginapi::Event ev;
  ev.Event = "tick";
  pluginapi::Event fullEv{"event", "tick", 7, "2026-01-02T03:04:05Z", json::Raw{"null"}};

  pluginapi::Error detailed{"E_IO", "坏了 <x>", json::Raw{R"({"n":1})"}};

  struct Case {
    std::string got, want;
  } cases[] = {
      {json::encode(withResult), R"({"type":"response","id":"1","result":{"ok":true}})"},
      {json::encode(withError),
       R"({"type":"response","id":"2","req_id":"r-2","error":{"code":"E_NOTFOUND","message":"x"}})"},
      {json::encode(emptyID), R"({"type":"response","id":""})"},
      {json::encode(bare), R"({"type":"request","id":"3","method":"tirn.ping"})"},
      {json::encode(full),
       R"({"type":"request","id":"4","req_id":"r-4","method":"terminal.read","params":{"a":[1, 2]},"timeout_ms":5000})"},
      {json::encode(ev), R"({"type":"event","event":"tick"})"},
      {json::encode(fullEv), R"({"type":"event","event":"tick","seq":7,"ts":"2026-01-02T03:04:05Z","data":null})"},
      {json::encode(pluginapi::Ping{}), R"({"type":"ping","ts":0})"},
      {json::encode(pluginapi::Pong{"pong", -3}), R"({"type":"pong","ts":-3})"},
      {json::encode(detailed), R"({"code":"E_IO","message":"坏了 \u003cx\u003e","detail":{"n":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Envelope, ErrorText) {
  pluginapi::Error e{"E_NOTFOUND", "x", {}};
  EXPECT_EQ(e.text(), "E_NOTFOUND: x");
  EXPECT_EQ(pluginapi::errorText(&e), "E_NOTFOUND: x");
  EXPECT_EQ(pluginapi::errorText(nullptr), "<nil>");
  EXPECT_EQ(pluginapi::errorText(std::optional<pluginapi::Error>{}), "<nil>");

  // As the cause of another error the record keeps its text and stays in the
  // chain.
  base::Error cause = e.toError();
  base::Error err = base::prefix("内核拒绝握手", cause);
  EXPECT_EQ(err.text(), "内核拒绝握手: E_NOTFOUND: x");
  EXPECT_TRUE(err.is(cause));
}

TEST(DecodeFrame, SelectsTheRecordByType) {
  struct Case {
    std::string payload;
    std::string_view typeName;
  } cases[] = {
      {R"({"type":"ping","ts":12})", "pluginapi.Ping"},
      {R"({"type":"pong","ts":12})", "pluginapi.Pong"},
      {R"({"type":"event","event":"e","seq":1})", "pluginapi.Event"},
      {R"({"type":"request","id":"1","method":"m"})", "pluginapi.Request"},
      {R"({"type":"response","id":"1","result":{}})", "pluginapi.Response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto env = DecodeFrame(c.payload);
    ASSERT_TRUE(env) << env.error().text();
    EXPECT_EQ(envelopeTypeName(*env), c.typeName);
    // Decoding gives back exactly what encoding the record writes.
    std::string again = std::visit([](const auto& rec) { return json::encode(rec); }, *env);
    EXPECT_EQ(again, c.payload);
  }
}

TEST(DecodeFrame, Failures) {
  struct Case {
    std::string payload;
    base::Error sentinel;
    std::string text;  // exact, or a prefix when `prefixOnly`
    bool prefixOnly = false;
  } cases[] = {
      {"", pluginapi::ErrEmptyFrame, "pluginapi: 帧载荷为空"},
      {"{}", pluginapi::ErrBadEnvelope, "pluginapi: 帧载荷不是合法 JSON 信封: 缺少 type 字段"},
      {"null", pluginapi::ErrBadEnvelope, "pluginapi: 帧载荷不是合法 JSON 信封: 缺少 type 字段"},
      {R"({"type":""})", pluginapi::ErrBadEnvelope, "pluginapi: 帧载荷不是合法 JSON 信封: 缺少 type 字段"},
      {R"({"type":null,"id":"1"})", pluginapi::ErrBadEnvelope, "pluginapi: 帧载荷不是合法 JSON 信封: 缺少 type 字段"},
      {"[1]", pluginapi::ErrBadEnvelope, "pluginapi: 帧载荷不是合法 JSON 信封: ", true},
      {"not json", pluginapi::ErrBadEnvelope, "pluginapi: 帧载荷不是合法 JSON 信封: ", true},
      {R"({"type":"ping"} x)", pluginapi::ErrBadEnvelope, "pluginapi: 帧载荷不是合法 JSON 信封: ", true},
      {R"({"type":5})", pluginapi::ErrBadEnvelope, "pluginapi: 帧载荷不是合法 JSON 信封: ", true},
      {R"({"type":"request","id":5})", pluginapi::ErrBadEnvelope, "pluginapi: 帧载荷不是合法 JSON 信封: ", true},
      {R"({"type":"ping","ts":"now"})", pluginapi::ErrBadEnvelope, "pluginapi: 帧载荷不是合法 JSON 信封: ", true},
      {R"({"type":"Request","id":"1"})", pluginapi::ErrUnknownFrameType,
       R"(pluginapi: 未知帧类型: 未知帧类型 "Request")"},
      {R"({"type":"hello\n\"x"})", pluginapi::ErrUnknownFrameType, R"(pluginapi: 未知帧类型: 未知帧类型 "hello\n\"x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto env = DecodeFrame(c.payload);
    ASSERT_FALSE(env);
    const base::Error& err = env.error();
    EXPECT_TRUE(err.is(c.sentinel));
    if (c.prefixOnly) {
      // ErrBadEnvelope wrapping the decoder's own error: both in the chain.
      EXPECT_TRUE(err.text().starts_with(c.text)) << err.text();
      EXPECT_GT(err.text().size(), c.text.size());
      ASSERT_EQ(err.causes().size(), 2u);
      EXPECT_EQ(err.causes()[0], c.sentinel);
    } else {
      EXPECT_EQ(err.text(), c.text);
    }
  }
}

TEST(DecodeFrame, RawParamsKeepTheirExactText) {
  struct Case {
    std::string payload;
    std::string params;
  } cases[] = {
      {R"({"type":"request","id":"1","method":"m"})", ""},
      {R"({"type":"request","id":"1","method":"m","params":null})", "null"},
      {R"({"type":"request","id":"1","method":"m","params": { "a" : [1, 2.50] } })", R"({ "a" : [1, 2.50] })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto env = DecodeFrame(c.payload);
    ASSERT_TRUE(env) << env.error().text();
    const auto* req = pluginapi::asRequest(*env);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->Params.text, c.params);
  }
}

TEST(DecodeFrame, KeysMatchWithoutRegardToCase) {
  auto env = DecodeFrame(R"({"TYPE":"request","Id":"7","METHOD":"tirn.ping","unknown":[{}],"Timeout_MS":9})");
  ASSERT_TRUE(env) << env.error().text();
  const auto* req = pluginapi::asRequest(*env);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->ID, "7");
  EXPECT_EQ(req->Method, "tirn.ping");
  EXPECT_EQ(req->TimeoutMS, 9);
}

TEST(DecodeFrame, NoValidationBeyondDecoding) {
  // A response with both a result and an error, and a request with no id or
  // method, come back as they were sent.
  auto resp = DecodeFrame(R"({"type":"response","id":"","result":{"ok":true},"error":{"code":"E","message":"m"}})");
  ASSERT_TRUE(resp) << resp.error().text();
  const auto* r = pluginapi::asResponse(*resp);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Result.text, R"({"ok":true})");
  ASSERT_TRUE(r->Error);
  EXPECT_EQ(r->Error->text(), "E: m");

  auto req = DecodeFrame(R"({"type":"request"})");
  ASSERT_TRUE(req);
  ASSERT_NE(pluginapi::asRequest(*req), nullptr);
  EXPECT_EQ(pluginapi::asRequest(*req)->Method, "");

  auto noErr = DecodeFrame(R"({"type":"response","id":"1","error":null})");
  ASSERT_TRUE(noErr);
  EXPECT_FALSE(pluginapi::asResponse(*noErr)->Error);
}

TEST(ErrorCodes, EachCodeReadsBackAsItsOwnSentinel) {
  const std::pair<std::string_view, const base::Error*> codes[] = {
      {"E_INVALID", &pluginapi::ErrInvalid},           {"E_NOTFOUND", &pluginapi::ErrNotFound},
      {"E_UNAUTHORIZED", &pluginapi::ErrUnauthorized}, {"E_CONFLICT", &pluginapi::ErrConflict},
      {"E_RATELIMIT", &pluginapi::ErrRateLimit},       {"E_UPSTREAM", &pluginapi::ErrUpstream},
      {"E_UNSUPPORTED", &pluginapi::ErrUnsupported},   {"E_INTERNAL", &pluginapi::ErrInternal},
  };
  for (const auto& [code, sentinel] : codes) {
    EXPECT_EQ(pluginapi::codeSentinel(code), sentinel) << code;
    EXPECT_EQ(sentinel->text(), code);
    EXPECT_FALSE(sentinel->is(pluginapi::ErrBadEnvelope));
  }
  EXPECT_FALSE(pluginapi::ErrConflict.is(pluginapi::ErrNotFound));
  for (std::string_view other : {"", "e_invalid", "E_INVALID ", "E_TIMEOUT"})
    EXPECT_EQ(pluginapi::codeSentinel(other), nullptr) << other;
}

}  // namespace
