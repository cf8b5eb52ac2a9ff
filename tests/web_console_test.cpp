// links: tirn_devhost_webconsole Boost::headers
// The web console's pure parts: the page's messages and their faults, the
// close reasons, the output framing, and the access checks (token, Host,
// Origin, where to listen).
#include <gtest/gtest.h>

#include "devhost/webconsole/web_access.h"
#include "devhost/webconsole/web_protocol.h"

namespace {

using namespace devhost;

TEST(WebProtocol, MessagesOfThePage) {
  auto h = parseTabMessage(R"({"type":"hello"})");
  ASSERT_TRUE(h) << h.error().reason;
  const auto& hello = std::get<TabHello>(*h);
  EXPECT_EQ(hello.session, "");
  EXPECT_FALSE(hello.cursor);
  EXPECT_FALSE(hello.replay);
  EXPECT_EQ(hello.cols, 80);
  EXPECT_EQ(hello.rows, 24);

  h = parseTabMessage(R"({"type":"hello","session":"t-0123456789abcdef","cursor":18446744073709551615,)"
                      R"("replay":true,"cols":1000,"rows":1})");
  ASSERT_TRUE(h) << h.error().reason;
  const auto& back = std::get<TabHello>(*h);
  EXPECT_EQ(back.session, "t-0123456789abcdef");
  EXPECT_EQ(back.cursor, UINT64_MAX);
  EXPECT_TRUE(back.replay);
  EXPECT_EQ(back.cols, 1000);
  EXPECT_EQ(back.rows, 1);

  auto in = parseTabMessage(R"({"type":"input","data":"ls\r\u00e9"})");
  ASSERT_TRUE(in);
  EXPECT_EQ(std::get<TabInput>(*in).bytes, "ls\r\xc3\xa9");
  // Binary input: one byte per character, above 0x7f too.
  in = parseTabMessage(R"({"type":"input","binary":"G1tNIP8="})");
  ASSERT_TRUE(in);
  EXPECT_EQ(std::get<TabInput>(*in).bytes, "\x1b[M \xff");

  auto r = parseTabMessage(R"({"type":"resize","cols":132,"rows":43})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<TabResize>(*r).cols, 132);
  EXPECT_EQ(std::get<TabResize>(*r).rows, 43);
  EXPECT_TRUE(std::holds_alternative<TabList>(*parseTabMessage(R"({"type":"list","extra":[1,2]})")));
}

TEST(WebProtocol, FaultsCloseWithPolicyViolationAndSayWhy) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"not json", "malformed message: "},
      {R"({"type":"input","data":"x"} trailing)", "malformed message: "},
      {R"(["hello"])", "malformed message: "},
      {R"("hello")", "malformed message: "},
      {R"({"type":"hello","cols":"80","rows":24})", "malformed message: "},
      {R"({"type":"hello","cursor":-1})", "malformed message: "},
      {R"({"type":"hello","cols":1.5,"rows":24})", "malformed message: "},
      {R"({"data":"x"})", "a message without a type"},
      {R"({"type":"shutdown"})", "unknown message type \"shutdown\""},
      {R"({"type":"hello","session":""})", "hello: an empty session id"},
      {R"({"type":"hello","cols":100})", "hello needs both cols and rows"},
      {R"({"type":"hello","cols":0,"rows":24})", "hello: cols and rows must be 1 to 1000, not 0x24"},
      {R"({"type":"resize","cols":1001,"rows":24})", "resize: cols and rows must be 1 to 1000, not 1001x24"},
      {R"({"type":"resize"})", "resize needs cols and rows"},
      {R"({"type":"input"})", "input needs either data or binary"},
      {R"({"type":"input","data":"a","binary":"YQ=="})", "input needs either data or binary"},
      {R"({"type":"input","binary":"not base64!"})", "malformed message: "},
  };
  for (const auto& c : cases) {
    auto m = parseTabMessage(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().code, close_code::kBadMessage) << c.text;
    EXPECT_TRUE(m.error().reason.starts_with(c.reason)) << c.text << " -> " << m.error().reason;
    EXPECT_LE(m.error().reason.size(), 123u) << c.text;
  }
}

TEST(WebProtocol, CloseReasonsFitTheFrameWithoutCuttingACharacter) {
  EXPECT_EQ(closeReason("session ended"), "session ended");
  const std::string ascii(200, 'x');
  EXPECT_EQ(closeReason(ascii), ascii.substr(0, 123));
  // The plugin's messages are Chinese: three bytes a character.
  std::string chinese;
  for (int i = 0; i < 50; ++i) chinese += "会";
  const std::string cut = closeReason("E_RATELIMIT: " + chinese);
  EXPECT_LE(cut.size(), 123u);
  EXPECT_EQ((cut.size() - 13) % 3, 0u) << cut.size();
  EXPECT_TRUE(cut.starts_with("E_RATELIMIT: 会"));
}

TEST(WebProtocol, OutputCarriesItsStreamPositionBigEndian) {
  const std::string m = outputMessage(0x0102030405060708ull, "ab");
  EXPECT_EQ(m, std::string("\x01\x02\x03\x04\x05\x06\x07\x08"
                           "ab",
                           10));
  EXPECT_EQ(outputMessage(0, ""), std::string(8, '\0'));
}

TEST(WebProtocol, MessagesToThePage) {
  EXPECT_EQ(attachedMessage("t-0123456789abcdef", 42, true, 50),
            R"({"type":"attached","session":"t-0123456789abcdef","cursor":42,"created":true,"present":50})");
  EXPECT_EQ(redrawMessage("\x1b[H<"), R"({"type":"redraw","data":"G1tIPA=="})");
  EXPECT_EQ(lostMessage(100, 4096), R"({"type":"lost","bytes":100,"cursor":4096})");
  EXPECT_EQ(exitMessage(), R"({"type":"exit"})");
  EXPECT_EQ(noticeMessage("<b>"), R"({"type":"notice","text":"\u003cb\u003e"})");
  EXPECT_EQ(sessionsMessage({}), R"({"type":"sessions","sessions":[]})");
}

class WebAccess : public ::testing::Test {
 protected:
  AccessPolicy policy{std::string(32, 'a'), 8022, acceptedHosts("127.0.0.1", true, false)};
  const std::string good = "/?token=" + std::string(32, 'a');
  const std::string cookie = "tirn_console_8022=" + std::string(32, 'a');
};

TEST_F(WebAccess, TokenFromTheQueryOrTheCookie) {
  EXPECT_EQ(policy.check(good, "127.0.0.1:8022", ""), Access::Allowed);
  EXPECT_EQ(policy.check("/xterm.css", "127.0.0.1:8022", "other=1; " + cookie + "; x=y"), Access::Allowed);
  EXPECT_EQ(policy.check("/", "127.0.0.1:8022", ""), Access::NoToken);
  EXPECT_EQ(policy.check("/?token=", "127.0.0.1:8022", ""), Access::NoToken);
  EXPECT_EQ(policy.check("/?token=" + std::string(32, 'b'), "127.0.0.1:8022", ""), Access::WrongToken);
  EXPECT_EQ(policy.check("/?token=" + std::string(31, 'a'), "127.0.0.1:8022", ""), Access::WrongToken);
  // A wrong token in the query is refused even beside a good cookie.
  EXPECT_EQ(policy.check("/?token=" + std::string(32, 'b'), "127.0.0.1:8022", cookie), Access::WrongToken);
  // Another console's cookie (another port) does not count.
  EXPECT_EQ(policy.check("/", "127.0.0.1:8022", "tirn_console_8023=" + std::string(32, 'a')), Access::NoToken);
  EXPECT_EQ(policy.check("/", "127.0.0.1:8022", "tirn_console_8022=" + std::string(32, 'b')), Access::WrongToken);
  EXPECT_EQ(policy.check("/?a=1&token=" + std::string(32, 'a') + "&b=2", "127.0.0.1:8022", ""), Access::Allowed);
}

TEST_F(WebAccess, LoopbackAnswersOnlyForLoopbackNames) {
  for (const char* host : {"127.0.0.1:8022", "localhost:8022", "LOCALHOST:8022", "[::1]:8022"})
    EXPECT_EQ(policy.check(good, host, ""), Access::Allowed) << host;
  for (const char* host : {"evil.example:8022", "127.0.0.1:8023", "127.0.0.1", "", "127.0.0.1:8022.evil.example"})
    EXPECT_EQ(policy.check(good, host, ""), Access::WrongHost) << host;
  // Every address: any name, as other machines call this one.
  AccessPolicy open{policy.token, 8022, acceptedHosts("0.0.0.0", false, true)};
  EXPECT_EQ(open.check(good, "build-box.lan:8022", ""), Access::Allowed);
  AccessPolicy v6{policy.token, 80, acceptedHosts("fd00::5", false, false)};
  EXPECT_EQ(v6.check(good, "[fd00::5]", ""), Access::Allowed);
  EXPECT_EQ(v6.check(good, "[fd00::5]:80", ""), Access::Allowed);
  EXPECT_EQ(v6.check(good, "localhost", ""), Access::WrongHost);
}

TEST_F(WebAccess, TheSocketOnlyForThePagesOwnOrigin) {
  EXPECT_EQ(policy.checkUpgrade("/ws", "127.0.0.1:8022", cookie, "http://127.0.0.1:8022"), Access::Allowed);
  EXPECT_EQ(policy.checkUpgrade("/ws", "localhost:8022", cookie, "http://localhost:8022"), Access::Allowed);
  for (const char* origin :
       {"http://localhost:8022", "https://127.0.0.1:8022", "http://evil.example", "null", "", "http://127.0.0.1:80"})
    EXPECT_EQ(policy.checkUpgrade("/ws", "127.0.0.1:8022", cookie, origin), Access::WrongOrigin) << origin;
  // The token comes first: a stranger learns nothing about the origin rule.
  EXPECT_EQ(policy.checkUpgrade("/ws", "127.0.0.1:8022", "", "http://evil.example"), Access::NoToken);
}

TEST(WebAccessToken, RandomHexAndConstantTimeCompare) {
  auto a = newConsoleToken();
  auto b = newConsoleToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(tokensEqual(*a, *a));
  EXPECT_FALSE(tokensEqual(*a, *b));
  EXPECT_FALSE(tokensEqual(*a, a->substr(0, 31)));
  EXPECT_FALSE(tokensEqual("", "x"));
}

TEST(WebListen, AddressAndPort) {
  auto e = parseListen("127.0.0.1:0");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->address().is_loopback());
  EXPECT_EQ(e->port(), 0);
  e = parseListen("[::1]:8022");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->address().is_v6());
  EXPECT_EQ(e->port(), 8022);
  e = parseListen("0.0.0.0:65535");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->address().is_unspecified());
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1:8o",
                          "::1:80", "localhost:80", ":80", "[::1]"}) {
    auto r = parseListen(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("--listen \"")) << r.error().text();
  }
}

}  // namespace
