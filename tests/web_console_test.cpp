// links: tirn_devhost_webconsole Boost::headers
// The web console's pure parts: the page's messages and their faults, the
// close reasons, the output framing, the access checks (Host, Origin,
// protocol, the keys and where to listen), the one-time links and the
// connection caps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "devhost/webconsole/connection_caps.h"
#include "devhost/webconsole/console_secret.h"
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
  auto e = parseTabMessage(R"({"type":"end","session":"t-0123456789abcdef"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<TabEnd>(*e).session, "t-0123456789abcdef");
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
      {R"({"type":"end"})", "end needs a session"},
      {R"({"type":"end","session":""})", "end needs a session"},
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
  EXPECT_EQ(redrawMessages("\x1b[H<"), std::vector<std::string>{R"({"type":"redraw","data":"G1tIPA=="})"});
  EXPECT_EQ(lostMessage(100, 4096), R"({"type":"lost","bytes":100,"cursor":4096})");
  EXPECT_EQ(exitMessage(), R"({"type":"exit"})");
  EXPECT_EQ(noticeMessage("<b>"), R"({"type":"notice","text":"\u003cb\u003e"})");
  EXPECT_EQ(sessionsMessage({}), R"({"type":"sessions","sessions":[]})");
}

// A large redraw goes in pieces, each cut at the piece size whatever it
// cuts, and only the first starts the page's terminal afresh.
TEST(WebProtocol, ALargeRedrawGoesInPieces) {
  std::string bytes(2 * kRedrawPieceBytes + 1, 'x');
  for (size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i);
  const std::vector<std::string> m = redrawMessages(bytes);
  ASSERT_EQ(m.size(), 3u);
  std::string joined;
  for (size_t i = 0; i < m.size(); ++i) {
    struct Piece {
      std::string Type;
      json::Base64 Data;
      bool Continued = false;
      static constexpr auto jsonFields() {
        return std::tuple{json::field("type", &Piece::Type), json::field("data", &Piece::Data),
                          json::field("continued", &Piece::Continued)};
      }
    } p;
    ASSERT_TRUE(json::decode(m[i], p)) << i;
    EXPECT_EQ(p.Type, "redraw");
    EXPECT_EQ(p.Continued, i > 0) << i;
    EXPECT_EQ(m[i].contains("continued"), i > 0) << i;
    EXPECT_EQ(p.Data.bytes.size(), i < 2 ? kRedrawPieceBytes : 1) << i;
    joined += p.Data.bytes;
  }
  EXPECT_EQ(joined, bytes);
}

class WebAccess : public ::testing::Test {
 protected:
  static boost::asio::ip::address addr(const char* text) { return boost::asio::ip::make_address(text); }
  AccessPolicy policy{"http", 8022, acceptedHosts(addr("127.0.0.1"), {"build-box", "192.168.1.5"})};
  const std::string page = std::string(kConsoleProtocol) + ", tirn.secret.0123";
};

TEST_F(WebAccess, LoopbackAnswersOnlyForLoopbackNames) {
  for (const char* host : {"127.0.0.1:8022", "localhost:8022", "LOCALHOST:8022", "[::1]:8022"})
    EXPECT_EQ(policy.checkHost(host), Access::Allowed) << host;
  // The machine's own names are for a console beyond loopback.
  for (const char* host : {"evil.example:8022", "127.0.0.1:8023", "127.0.0.1", "", "127.0.0.1:8022.evil.example",
                           "build-box:8022", "192.168.1.5:8022"})
    EXPECT_EQ(policy.checkHost(host), Access::WrongHost) << host;
}

// On every address, or one beyond loopback, only names of this machine:
// another site's name pointed here (DNS rebinding) still gets nothing.
TEST_F(WebAccess, BeyondLoopbackOnlyTheMachinesOwnNames) {
  const std::vector<std::string> local = {"build-box", "192.168.1.5", "[fd00::5]"};
  for (const char* bound : {"0.0.0.0", "::", "192.168.1.5"}) {
    SCOPED_TRACE(bound);
    AccessPolicy open{"https", 8443, acceptedHosts(addr(bound), local)};
    for (const char* host :
         {"build-box:8443", "BUILD-BOX:8443", "192.168.1.5:8443", "[fd00::5]:8443", "localhost:8443", "127.0.0.1:8443"})
      EXPECT_EQ(open.checkHost(host), Access::Allowed) << host;
    for (const char* host :
         {"evil.example:8443", "build-box.evil.example:8443", "10.9.9.9:8443", "build-box:80", "0.0.0.0:8443", ""})
      EXPECT_EQ(open.checkHost(host), Access::WrongHost) << host;
  }
  // The scheme's own port may be left out.
  AccessPolicy v6{"http", 80, acceptedHosts(addr("fd00::5"), local)};
  EXPECT_EQ(v6.checkHost("[fd00::5]"), Access::Allowed);
  EXPECT_EQ(v6.checkHost("[fd00::5]:80"), Access::Allowed);
  AccessPolicy tls{"https", 443, acceptedHosts(addr("0.0.0.0"), local)};
  EXPECT_EQ(tls.checkHost("build-box"), Access::Allowed);
  EXPECT_EQ(tls.checkHost("build-box:80"), Access::WrongHost);
}

TEST_F(WebAccess, TheSocketOnlyForThePagesOwnOriginAndProtocol) {
  EXPECT_EQ(policy.checkUpgrade("127.0.0.1:8022", "http://127.0.0.1:8022", page), Access::Allowed);
  EXPECT_EQ(policy.checkUpgrade("localhost:8022", "http://localhost:8022", page), Access::Allowed);
  for (const char* origin :
       {"http://localhost:8022", "https://127.0.0.1:8022", "http://evil.example", "null", "", "http://127.0.0.1:80"})
    EXPECT_EQ(policy.checkUpgrade("127.0.0.1:8022", origin, page), Access::WrongOrigin) << origin;
  for (const char* protocols : {"", "tirn.secret.0123", "chat, superchat", "tirn.console2"})
    EXPECT_EQ(policy.checkUpgrade("127.0.0.1:8022", "http://127.0.0.1:8022", protocols), Access::NotThePage)
        << protocols;
  AccessPolicy tls{"https", 8022, policy.hosts};
  EXPECT_EQ(tls.checkUpgrade("127.0.0.1:8022", "https://127.0.0.1:8022", page), Access::Allowed);
  EXPECT_EQ(tls.checkUpgrade("127.0.0.1:8022", "http://127.0.0.1:8022", page), Access::WrongOrigin);
}

TEST(WebAccessKey, FromTheOfferedProtocols) {
  const struct {
    std::string protocols;
    TabKey::Kind kind;
    std::string key;
  } cases[] = {
      {"tirn.console, tirn.link.abc", TabKey::Kind::Link, "abc"},
      {"tirn.secret.def,tirn.console", TabKey::Kind::Secret, "def"},
      {"tirn.console", TabKey::Kind::None, ""},
      {"tirn.console, tirn.secret.", TabKey::Kind::Secret, ""},
      {"tirn.console, tirn.linkabc", TabKey::Kind::None, ""},
      // The first key counts.
      {"tirn.link.1, tirn.secret.2", TabKey::Kind::Link, "1"},
  };
  for (const auto& c : cases) {
    const TabKey k = tabKeyOf(c.protocols);
    EXPECT_EQ(k.kind, c.kind) << c.protocols;
    EXPECT_EQ(k.key, c.key) << c.protocols;
  }
  EXPECT_EQ(tabKeyProtocol(TabKey::Kind::Link, "abc"), "tirn.link.abc");
  EXPECT_EQ(tabKeyProtocol(TabKey::Kind::Secret, "abc"), "tirn.secret.abc");
}

// A link opens one tab, once; the tab's secret stays good. Both sets keep
// only their newest keys, of the secrets those whose tabs are open first.
TEST(ConsoleSecretsTest, ALinkIsSpentOnceAndTheSetsAreBounded) {
  ConsoleSecrets s;
  auto link = s.newLink();
  ASSERT_TRUE(link);
  auto secret = s.exchange(*link);
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ((*secret)->size(), 32u);
  EXPECT_NE(**secret, *link);
  auto open = s.use(**secret);
  EXPECT_TRUE(open);
  EXPECT_FALSE(s.use(*link));
  auto again = s.exchange(*link);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(*s.exchange(""));
  EXPECT_FALSE(s.use(""));

  std::vector<std::string> links;
  links.reserve(ConsoleSecrets::kMaxLinks + 1);
  for (size_t i = 0; i < ConsoleSecrets::kMaxLinks + 1; ++i) links.push_back(*s.newLink());
  EXPECT_FALSE(*s.exchange(links.front()));  // the oldest was dropped
  auto second = s.exchange(links.back());
  ASSERT_TRUE(second && *second);
  for (size_t i = 0; i < ConsoleSecrets::kMaxSecrets; ++i) ASSERT_TRUE(*s.exchange(*s.newLink()));
  EXPECT_TRUE(s.use(**secret));  // its tab is open
  EXPECT_FALSE(s.use(**second));
}

// A link lives kLinkLife unused; a secret kSecretLife after its tab's last
// socket closed, and for ever while one is open.
TEST(ConsoleSecretsTest, LinksAndSecretsExpire) {
  auto now = ConsoleSecrets::Clock::now();
  ConsoleSecrets s([&] { return now; });
  const std::string stale = *s.newLink(), fresh = *s.newLink(), kept = **s.exchange(*s.newLink()),
                    idle = **s.exchange(*s.newLink());
  now += ConsoleSecrets::kLinkLife - std::chrono::seconds(1);
  const std::string late = *s.newLink();
  auto open = s.use(kept);
  ASSERT_TRUE(open);
  EXPECT_TRUE(*s.exchange(fresh));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(*s.exchange(stale));
  EXPECT_TRUE(*s.exchange(late));

  now += ConsoleSecrets::kSecretLife;
  EXPECT_FALSE(s.use(idle));
  auto reload = s.use(kept);  // open all along
  ASSERT_TRUE(reload);
  open.reset();
  reload.reset();
  now += ConsoleSecrets::kSecretLife - std::chrono::seconds(1);
  EXPECT_TRUE(s.use(kept));
  now += ConsoleSecrets::kSecretLife;
  EXPECT_FALSE(s.use(kept));
}

// A waiting connection for the caps: it records its eviction.
struct FakeWaiter : ConnectionCaps::Waiter {
  FakeWaiter(int id, std::vector<int>& evicted, bool speaking = false) : id(id), evicted(evicted), bytes(speaking) {}
  bool speaking() override { return bytes; }
  void evict() override { evicted.push_back(id); }
  int id;
  std::vector<int>& evicted;
  bool bytes;
};

// The caps' bounds, for loops over ids.
constexpr int kWaiting = ConnectionCaps::kMaxWaiting;
constexpr int kShare = ConnectionCaps::kAddressShare;

struct Waiting {
  std::shared_ptr<FakeWaiter> waiter;
  std::shared_ptr<ConnectionCaps::Place> place;
};

// When the places are full, what has come least far goes first: a
// refused connection, then the idle ones oldest first (one whose bytes
// have come counts as arriving), then those in their TLS handshake, then
// those being read; a place given back after its eviction changes nothing.
TEST(ConnectionCapsTest, WhatHasComeLeastFarGoesFirst) {
  using Stage = ConnectionCaps::Stage;
  ConnectionCaps caps;
  std::vector<int> evicted;
  std::vector<Waiting> all;
  auto add = [&](int id, bool speaking = false) -> Waiting& {
    auto w = std::make_shared<FakeWaiter>(id, evicted, speaking);
    all.push_back({w, caps.wait("127.0.0.1", w)});
    return all.back();
  };
  // 0: talking, 1: arriving, 2: closing, 3 and 4: idle with bytes unread,
  // the rest idle.
  add(0).place->reached(Stage::Talking);
  add(1).place->reached(Stage::Arriving);
  add(2).place->reached(Stage::Closing);
  add(3, true);
  add(4, true);
  for (int i = 5; i < kWaiting; ++i) add(i);
  EXPECT_TRUE(evicted.empty());
  for (int i = 100; i < 100 + kWaiting + 3; ++i) add(i);
  std::vector<int> want = {2};
  for (int i = 5; i < kWaiting; ++i) want.push_back(i);
  // Then the newcomers, idle, oldest first; 3, 4, 1 and 0 stay.
  for (int i = 100; i < 100 + 7; ++i) want.push_back(i);
  EXPECT_EQ(evicted, want);
  EXPECT_EQ(caps.waiting(), ConnectionCaps::kMaxWaiting);
  all[2].place.reset();
  EXPECT_EQ(caps.waiting(), ConnectionCaps::kMaxWaiting);
  all[0].place.reset();
  EXPECT_EQ(caps.waiting(), ConnectionCaps::kMaxWaiting - 1);
  all.clear();
  EXPECT_EQ(caps.waiting(), 0u);
}

// Reachable from other machines, one address holds its share at most and
// then makes room among its own; on loopback, the places are everyone's.
TEST(ConnectionCapsTest, OneAddressEvictsOnlyItsOwnBeyondItsShare) {
  for (const bool share : {true, false}) {
    ConnectionCaps caps(share);
    std::vector<int> evicted;
    std::vector<Waiting> all;
    auto add = [&](int id, const std::string& peer) {
      auto w = std::make_shared<FakeWaiter>(id, evicted);
      all.push_back({w, caps.wait(peer, w)});
    };
    add(0, "192.0.2.1");  // a person's browser, the oldest
    for (int i = 1; i <= kWaiting; ++i) add(i, "198.51.100.7");
    if (share) {
      std::vector<int> want;
      for (int i = 1; i <= kWaiting - kShare; ++i) want.push_back(i);
      EXPECT_EQ(evicted, want);
      EXPECT_EQ(caps.waiting(), ConnectionCaps::kAddressShare + 1);
    } else {
      EXPECT_EQ(evicted, std::vector<int>{0});
    }
  }
}

TEST(ConnectionCapsTest, TabsStopAtTheCap) {
  ConnectionCaps caps;
  std::vector<std::shared_ptr<void>> tabs;
  tabs.reserve(ConnectionCaps::kMaxTabs);
  for (size_t i = 0; i < ConnectionCaps::kMaxTabs; ++i) tabs.push_back(caps.tab());
  for (const auto& t : tabs) ASSERT_TRUE(t);
  EXPECT_FALSE(caps.tab());
  tabs.pop_back();
  EXPECT_TRUE(caps.tab());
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
