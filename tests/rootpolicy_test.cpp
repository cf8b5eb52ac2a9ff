// links: tirn_rootpolicy PkgConfig::RE2
// The privileged command model: every argument shape against arguments that
// pass and fail its pattern and its check, the checks on their own, and the
// generic matcher (tails, repetition, flattening, statements).
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <re2/re2.h>
#include "support/words.h"

#include "base/quote.h"
#include "rootpolicy/rootpolicy.h"

namespace {

using namespace std::string_literals;
using rootpolicy::ArgShape;

bool patternMatches(const ArgShape& shape, std::string_view arg) {
  return re2::RE2::FullMatch(re2::StringPiece(arg.data(), arg.size()), *shape.Pattern);
}

struct ShapeCase {
  const ArgShape& shape;
  std::string arg;
  bool pattern;  // the pattern alone accepts it
  bool match;    // pattern and check together accept it
};

std::string rep(char c, size_t n) { return std::string(n, c); }

const std::vector<ShapeCase>& shapeCases() {
  using namespace rootpolicy;
  static const std::vector<ShapeCase> cases = {
      {shapeChainName, "INPUT", true, true},
      {shapeChainName, "my_chain-1", true, true},
      {shapeChainName, rep('a', 32), true, true},
      {shapeChainName, rep('a', 33), false, false},
      {shapeChainName, "a.b", false, false},
      // A chain name must not smuggle an option: "iptables -L -Z" zeroes counters.
      {shapeChainName, "-Z", true, false},
      {shapeChainName, "--flush", true, false},

      {shapeIptablesTable, "nat", true, true},
      {shapeIptablesTable, "security", true, true},
      {shapeIptablesTable, "NAT", false, false},
      {shapeIptablesTable, "natx", false, false},

      {shapeUnitName, "nginx.service", true, true},
      {shapeUnitName, "getty@tty1.service", true, true},
      {shapeUnitName, "@x", true, true},
      {shapeUnitName, "dev-disk-by\\x2duuid.device", true, true},
      {shapeUnitName, "a\\", true, true},
      {shapeUnitName, "\\a", false, false},
      {shapeUnitName, "-x", false, false},
      {shapeUnitName, "a/b", false, false},
      {shapeUnitName, rep('a', 128), true, true},
      {shapeUnitName, rep('a', 129), false, false},

      {shapeUserName, "root", true, true},
      {shapeUserName, "_apt", true, true},
      {shapeUserName, "www-data", true, true},
      {shapeUserName, rep('a', 32), true, true},
      {shapeUserName, rep('a', 33), false, false},
      {shapeUserName, "Root", false, false},
      {shapeUserName, "1abc", false, false},

      {shapeUserGroup, "root", true, true},
      {shapeUserGroup, "www-data:www-data", true, true},
      {shapeUserGroup, "root:", false, false},
      {shapeUserGroup, ":root", false, false},
      {shapeUserGroup, "a:b:c", false, false},

      {shapeOctalMode, "644", true, true},
      {shapeOctalMode, "0644", false, false},
      {shapeOctalMode, "648", false, false},
      {shapeOctalMode, "64", false, false},

      {shapeTirnPath, "/etc/tirn/a.conf", true, true},
      {shapeTirnPath, "/var/lib/tirn/x/y", true, true},
      {shapeTirnPath, "/var/log/tirn/app.log", true, true},
      {shapeTirnPath, "/run/tirn/s.sock", true, true},
      {shapeTirnPath, "/etc/tirn/..x", true, true},  // a name that starts with dots, not an element ".."
      {shapeTirnPath, "/etc/tirn", false, false},
      {shapeTirnPath, "/run/tirn", false, false},
      {shapeTirnPath, "/etc/tirn/", false, false},
      {shapeTirnPath, "/etc/tirn//x", false, false},
      {shapeTirnPath, "/etc/tirnx/a", false, false},
      {shapeTirnPath, "/usr/tirn/a", false, false},
      {shapeTirnPath, "etc/tirn/a", false, false},
      // "." and ".." elements would let a path climb out of the host's directories.
      {shapeTirnPath, "/etc/tirn/../shadow", true, false},
      {shapeTirnPath, "/etc/tirn/../../etc/shadow", true, false},
      {shapeTirnPath, "/var/lib/tirn/a/../../../root", true, false},
      {shapeTirnPath, "/etc/tirn/./x", true, false},
      {shapeTirnPath, "/etc/tirn/..", true, false},
      {shapeTirnPath, "/etc/tirn/.", true, false},
      {shapeTirnPath, "/etc/tirn/x/..", true, false},

      {shapeContainerRef, "nginx", true, true},
      {shapeContainerRef, "registry.io/app:1.2", true, true},
      {shapeContainerRef, "-x", false, false},
      {shapeContainerRef, rep('a', 129), false, false},

      {shapeUfwTarget, "22", true, true},
      {shapeUfwTarget, "22,80,443", true, true},
      {shapeUfwTarget, "22/tcp", true, true},
      {shapeUfwTarget, "53,5353/udp", true, true},
      {shapeUfwTarget, "65535", true, true},
      {shapeUfwTarget, "OpenSSH", true, true},
      {shapeUfwTarget, "Nginx_Full+1", true, true},
      {shapeUfwTarget, "65536", true, false},
      {shapeUfwTarget, "99999", true, false},
      {shapeUfwTarget, "22,99999/tcp", true, false},
      {shapeUfwTarget, "0", false, false},
      {shapeUfwTarget, "022", false, false},
      {shapeUfwTarget, "22,0", false, false},
      {shapeUfwTarget, "123456", false, false},
      {shapeUfwTarget, "22/icmp", false, false},
      {shapeUfwTarget, "22,", false, false},
      {shapeUfwTarget, "Nginx Full", false, false},
      {shapeUfwTarget, "Apache", true, true},
      {shapeUfwTarget, "Anyware", true, true},  // a keyword as a prefix is still a name
      {shapeUfwTarget, "login", true, true},

      {shapeNftFamily, "inet", true, true},
      {shapeNftFamily, "ip6", true, true},
      {shapeNftFamily, "netdev", false, false},

      {shapeTirnNftTable, "tirn_a", true, true},
      {shapeTirnNftTable, "tirn_" + rep('a', 24), true, true},
      {shapeTirnNftTable, "tirn_" + rep('a', 25), false, false},
      {shapeTirnNftTable, "tirn_", false, false},
      {shapeTirnNftTable, "tirn_A", false, false},
      {shapeTirnNftTable, "filter", false, false},

      {shapeNftName, "input", true, true},
      {shapeNftName, rep('a', 32), true, true},
      {shapeNftName, rep('a', 33), false, false},
      {shapeNftName, "Input", false, false},
      {shapeNftName, "1x", false, false},

      {shapeNftSetType, "ipv4_addr", true, true},
      {shapeNftSetType, "ether_addr", true, true},
      {shapeNftSetType, "ipv4", false, false},

      {shapeNftSetFlags, "interval", true, true},
      {shapeNftSetFlags, "interval,timeout", true, true},
      {shapeNftSetFlags, "timeout,interval", true, true},
      {shapeNftSetFlags, "interval,timeout,interval", false, false},
      {shapeNftSetFlags, "constant", false, false},

      {shapeNftHook, "input", true, true},
      {shapeNftHook, "postrouting", true, true},
      {shapeNftHook, "ingress", false, false},

      {shapeNftPriority, "0", true, true},
      {shapeNftPriority, "-150", true, true},
      {shapeNftPriority, "9999", true, true},
      {shapeNftPriority, "dstnat", true, true},
      {shapeNftPriority, "12345", false, false},
      {shapeNftPriority, "--1", false, false},
      {shapeNftPriority, "filter+1", false, false},

      {shapeNftPolicy, "accept", true, true},
      {shapeNftPolicy, "reject", false, false},

      {shapeNftExprToken, "saddr", true, true},
      {shapeNftExprToken, "@blocked", true, true},
      {shapeNftExprToken, "{22,80}", true, true},
      {shapeNftExprToken, "ct-state", true, true},
      {shapeNftExprToken, "!=", true, true},
      {shapeNftExprToken, rep('a', 64), true, true},
      {shapeNftExprToken, rep('a', 65), false, false},
      {shapeNftExprToken, "-x", false, false},
      {shapeNftExprToken, "a;b", false, false},
      {shapeNftExprToken, "a\"b", false, false},
      {shapeNftExprToken, "#", false, false},
      {shapeNftExprToken, "$var", false, false},

      {shapeNftTimeout, "30s", true, true},
      {shapeNftTimeout, "999999d", true, true},
      {shapeNftTimeout, "1000000s", false, false},
      {shapeNftTimeout, "0s", false, false},
      {shapeNftTimeout, "10", false, false},
      {shapeNftTimeout, "10S", false, false},

      {shapeIfaceName, "eth0", true, true},
      {shapeIfaceName, "br-lan.100", true, true},
      {shapeIfaceName, rep('a', 15), true, true},
      {shapeIfaceName, rep('a', 16), false, false},
      {shapeIfaceName, "-i", true, false},

      {shapeDNSName, "example.com", true, true},
      {shapeDNSName, "example.com.", true, true},
      {shapeDNSName, "a", true, true},
      {shapeDNSName, "_dmarc.example.com", true, true},
      {shapeDNSName, "a..b", true, false},
      {shapeDNSName, "example..com.", true, false},
      {shapeDNSName, "example.com..", false, false},
      {shapeDNSName, ".com", false, false},
      {shapeDNSName, "-a.com", false, false},
      {shapeDNSName, "a-", false, false},
      {shapeDNSName, rep('a', 253), true, true},
      {shapeDNSName, rep('a', 253) + ".", true, true},
      {shapeDNSName, rep('a', 254), false, false},

      {shapeDNSType, "AAAA", true, true},
      {shapeDNSType, "ANY", true, true},
      {shapeDNSType, "aaaa", false, false},
      {shapeDNSType, "AXFR", false, false},

      {shapeDigServer, "@1.1.1.1", true, true},
      {shapeDigServer, "@2001:db8::1", true, true},
      {shapeDigServer, "@::", true, true},
      {shapeDigServer, "@dns.google", true, true},
      {shapeDigServer, "@a..b", true, false},
      {shapeDigServer, "@ns1..example.com", true, false},
      {shapeDigServer, "@1..2", true, false},
      {shapeDigServer, "1.1.1.1", false, false},
      {shapeDigServer, "@", false, false},
      {shapeDigServer, "@-x", false, false},

      {shapeDigOption, "+short", true, true},
      {shapeDigOption, "+time=5", true, true},
      {shapeDigOption, "+tries=99", true, true},
      {shapeDigOption, "+time=0", false, false},
      {shapeDigOption, "+tries=100", false, false},
      {shapeDigOption, "+trace", false, false},
      {shapeDigOption, "short", false, false},

      {shapeUnboundOption, "num-threads", true, true},
      {shapeUnboundOption, "so-rcvbuf:", true, true},
      {shapeUnboundOption, "Num", false, false},
      {shapeUnboundOption, rep('a', 65), false, false},

      {shapeFail2banJail, "sshd", true, true},
      {shapeFail2banJail, "nginx-http-auth", true, true},
      {shapeFail2banJail, rep('a', 32), true, true},
      {shapeFail2banJail, rep('a', 33), false, false},
      {shapeFail2banJail, "-x", false, false},

      {shapeAddr, "1.2.3.4", true, true},
      {shapeAddr, "10.0.0.0/8", true, true},
      {shapeAddr, "0.0.0.0/0", true, true},
      {shapeAddr, "1.2.3.4/32", true, true},
      {shapeAddr, "2001:db8::/64", true, true},
      {shapeAddr, "2001:db8::/100", true, true},
      {shapeAddr, "::/128", true, true},
      {shapeAddr, "::ffff:1.2.3.4/32", true, true},
      {shapeAddr, "1.2.3.4/33", true, false},
      {shapeAddr, "1.2.3.4/", true, false},
      {shapeAddr, "::ffff:1.2.3.4/64", true, false},  // an IPv4 address in mapped form
      {shapeAddr, "1.2.3", true, false},
      {shapeAddr, "1.2.3.04", true, false},
      {shapeAddr, "1.2.3.256", true, false},
      {shapeAddr, "::1::2", true, false},
      {shapeAddr, "::1/129", false, false},
      {shapeAddr, "10.0.0.0/08", false, false},
      {shapeAddr, "1.2.3.4/1/2", false, false},
      {shapeAddr, "gg::1", false, false},
      {shapeAddr, "1", false, false},
  };
  return cases;
}

TEST(RootPolicyShapes, PatternAndCheckPerShape) {
  for (const auto& c : shapeCases()) {
    SCOPED_TRACE(c.shape.Name + " " + base::quote(c.arg));
    EXPECT_EQ(patternMatches(c.shape, c.arg), c.pattern);
    EXPECT_EQ(c.shape.Match(c.arg), c.match);
  }
}

// Whatever a shape accepts, it refuses once white space, a newline (also a
// trailing one before "$"), a NUL byte or an invalid byte is added.
TEST(RootPolicyShapes, AcceptedArgumentsRefuseAddedBytes) {
  const std::vector<std::string> suffixes = {"\n", "\r", " ", "\t", std::string("\0", 1), "\0x"s, "\xff", "\n\n"};
  for (const auto& c : shapeCases()) {
    if (!c.match) continue;
    for (const auto& s : suffixes) {
      SCOPED_TRACE(c.shape.Name + " " + base::quote(c.arg + s));
      EXPECT_FALSE(c.shape.Match(c.arg + s));
      EXPECT_FALSE(c.shape.Match(s + c.arg));
    }
    std::string mid = c.arg;
    mid.insert(mid.size() / 2, 1, '\0');
    EXPECT_FALSE(c.shape.Match(mid)) << c.shape.Name;
  }
}

TEST(RootPolicyShapes, EmptyBlankAndOverlongNeverMatch) {
  const std::vector<std::string> bad = {
      "", " ", "\n", std::string(1, '\0'), std::string(100000, 'a'), std::string(100000, '1')};
  for (const ArgShape* shape : rootpolicy::moduleShapes)
    for (const auto& arg : bad) EXPECT_FALSE(shape->Match(arg)) << shape->Name << " " << base::quote(arg);
  EXPECT_FALSE(ArgShape{}.Match("x"));  // a shape without a pattern matches nothing
}

TEST(RootPolicyShapes, ModuleShapesInOrderAnchoredAndShared) {
  const std::vector<std::string> names = {
      "chain-name",     "iptables-table", "unit-name",          "user-name",    "user[:group]",   "octal-mode",
      "tirn-path",      "container-ref",  "ufw-target",         "nft-family",   "tirn-nft-table", "nft-name",
      "nft-set-type",   "nft-set-flags",  "nft-hook",           "nft-priority", "nft-policy",     "nft-expr-token",
      "nft-timeout",    "iface-name",     "dns-name",           "dns-type",     "@server",        "dig-option",
      "unbound-option", "fail2ban-jail",  "ipv4-or-ipv6[/cidr]"};
  ASSERT_EQ(rootpolicy::moduleShapes.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const ArgShape& s = *rootpolicy::moduleShapes[i];
    EXPECT_EQ(s.Name, names[i]);
    ASSERT_TRUE(s.Pattern) << s.Name;
    EXPECT_TRUE(s.Pattern->pattern().starts_with('^') && s.Pattern->pattern().ends_with('$')) << s.Name;
    // A token holds a copy of the shape that shares the compiled pattern.
    EXPECT_EQ(rootpolicy::shp(s).Shape.Pattern.get(), s.Pattern.get());
  }
  const std::vector<std::string> checked = {"chain-name", "tirn-path", "ufw-target",         "iface-name",
                                            "dns-name",   "@server",   "ipv4-or-ipv6[/cidr]"};
  for (const ArgShape* s : rootpolicy::moduleShapes)
    EXPECT_EQ(s->Check != nullptr, std::find(checked.begin(), checked.end(), s->Name) != checked.end()) << s->Name;
}

TEST(RootPolicyModelDeathTest, PatternThatDoesNotCompileAborts) {
  EXPECT_DEATH(rootpolicy::compilePattern("^(a$"), "does not compile");
  EXPECT_DEATH(rootpolicy::lit(""), "empty literal");
}

TEST(RootPolicyModel, ActionNamePatternAndTrustedDirs) {
  const std::vector<std::pair<std::string, bool>> names = {{"nft", true},
                                                           {"unbound-control", true},
                                                           {"fail2ban-client", true},
                                                           {"a", true},
                                                           {"Nft", false},
                                                           {"1ab", false},
                                                           {"a_b", false},
                                                           {"", false},
                                                           {"nft\n", false},
                                                           {"-nft", false},
                                                           {"/usr/sbin/nft", false}};
  for (const auto& [name, ok] : names)
    EXPECT_EQ(re2::RE2::FullMatch(name, *rootpolicy::actionNamePattern), ok) << base::quote(name);
  const std::set<std::string, std::less<>> dirs = {"/bin",      "/sbin",          "/usr/bin",
                                                   "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"};
  EXPECT_EQ(rootpolicy::trustedBinDirs, dirs);
}

// Each word of ufw's rule syntax fits the application-name branch of the
// pattern, and "ufw allow from any" would open the whole firewall; the shape
// refuses them in every letter case.
TEST(RootPolicyShapes, UfwTargetRefusesUfwSyntaxWords) {
  const std::vector<std::string> keywords = {"from",   "to",      "any",     "in",    "out",  "on",     "port",
                                             "proto",  "app",     "comment", "allow", "deny", "reject", "limit",
                                             "insert", "prepend", "delete",  "route", "log",  "log-all"};
  for (const auto& k : keywords) {
    std::string upper = k, capital = k;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    capital[0] = upper[0];
    for (const auto& w : {k, upper, capital}) {
      EXPECT_TRUE(patternMatches(rootpolicy::shapeUfwTarget, w)) << w;
      EXPECT_FALSE(rootpolicy::shapeUfwTarget.Match(w)) << w;
    }
  }
}

TEST(RootPolicyChecks, ChecksOnTheirOwn) {
  struct Case {
    bool (*check)(std::string_view);
    const char* name;
    std::string arg;
    bool ok;
  };
  using namespace rootpolicy;
  const std::vector<Case> cases = {
      {checkPortList, "port", "1", true},
      {checkPortList, "port", "65535/tcp", true},
      {checkPortList, "port", "0", false},
      {checkPortList, "port", "65536", false},
      {checkPortList, "port", "80,65536", false},
      {checkPortList, "port", "22x", false},
      {checkPortList, "port", "ssh", true},  // names are the pattern's business
      {checkPortList, "port", "", true},
      {checkNoDoubleDot, "dots", "a.b.c.", true},
      {checkNoDoubleDot, "dots", "a..b", false},
      {checkDigServer, "server", "1.2.3.4", true},  // the "@" is optional
      {checkDigServer, "server", "@::1..2", true},  // a ":" is enough
      {checkDigServer, "server", "@1.2.3.4", true},
      {checkDigServer, "server", "@host..name", false},
      {checkAddrPrefix, "addr", "::ffff:10.0.0.1/33", false},
      {checkAddrPrefix, "addr", "::ffff:0a00:0001/32", true},  // mapped, written in hexadecimal
      {checkAddrPrefix, "addr", "1.2.3.4/-1", false},
      {checkAddrPrefix, "addr", "1.2.3.4/+8", false},
      {checkAddrPrefix, "addr", "1.2.3.4/ 8", false},
      {checkAddrPrefix, "addr", "fe80::1%eth0", false},
      {checkAddrPrefix, "addr", std::string("1.2.3.4\0/8", 10), false},
      {checkNotOption, "option", "a-b", true},
      {checkNotOption, "option", "-b", false},
      {checkNoDotElements, "elements", "/a/b", true},
      {checkNoDotElements, "elements", "/a/../b", false},
      {checkNoDotElements, "elements", "/a//b", false},
      {checkNoDotElements, "elements", "/a/b/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.arg), c.ok) << c.name << " " << base::quote(c.arg);
}

TEST(RootPolicyModel, TokensAndDescribe) {
  using namespace rootpolicy;
  EXPECT_TRUE(lit("-s").matches("-s"));
  EXPECT_FALSE(lit("-s").matches("-S"));
  EXPECT_FALSE(lit("-s").matches("-s "));
  EXPECT_TRUE(shp(shapeOctalMode).matches("755"));
  EXPECT_EQ(lit("reload").describe(), "reload");
  EXPECT_EQ(lit("a b").describe(), "\"a b\"");
  EXPECT_EQ(shp(shapeChainName).describe(), "<chain-name>");
  const CommandPattern repeated{{lit("x")}, {shapeOctalMode, shapeNftPolicy}, true, ""};
  EXPECT_EQ(repeated.describe(), "x (<octal-mode> <nft-policy>)...");
  const CommandPattern once{{lit("x"), shp(shapeNftName)}, {shapeOctalMode}, false, ""};
  EXPECT_EQ(once.describe(), "x <nft-name> <octal-mode>");
}

using testsupport::words;

TEST(RootPolicyMatcher, TailAndRepeat) {
  using namespace rootpolicy;
  const CommandPattern repeated{{lit("x")}, {shapeOctalMode, shapeNftPolicy}, true, ""};
  const CommandPattern once{{lit("x")}, {shapeOctalMode, shapeNftPolicy}, false, ""};
  const CommandPattern emptyTail{{lit("x")}, {}, true, ""};
  struct Case {
    const CommandPattern& pattern;
    std::string args;
    bool ok;
  };
  const std::vector<Case> cases = {
      {repeated, "x", false},  // at least one repetition
      {repeated, "x 644 accept", true},
      {repeated, "x 644 accept 600 drop", true},
      {repeated, "x 644", false},
      {repeated, "x 644 accept 600", false},
      {repeated, "x accept 644", false},
      {once, "x 644 accept", true},
      {once, "x 644 accept 600 drop", false},
      {once, "x", false},
      {emptyTail, "x", true},
      {emptyTail, "x 644", false},
  };
  for (const auto& c : cases) {
    auto args = words(c.args);
    EXPECT_EQ(matchesPattern(c.pattern, args), c.ok) << c.pattern.describe() << " on " << c.args;
  }
}

TEST(RootPolicyMatcher, FirstPatternWinsAndRefusalNamesNearest) {
  using namespace rootpolicy;
  const CommandPolicy policy{
      {CommandPattern{{lit("get"), shp(shapeNftName)}, {}, false, "one"},
       CommandPattern{{lit("get"), shp(shapeUserName)}, {}, false, "two"},
       CommandPattern{{lit("set"), shp(shapeNftName), lit("to"), shp(shapeOctalMode)}, {}, false, "three"}},
      0,
      false};
  auto ok = checkPolicy(policy, words("get abc"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Statements.at(0).Pattern->Note, "one");
  ok = checkPolicy(policy, words("get www-data"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Statements.at(0).Pattern->Note, "two");

  struct Refusal {
    std::string args;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {"set abc to 999",
       "pluginapi: command not allowed: p: no pattern allows [set abc to 999]; nearest is \"set <nft-name> to "
       "<octal-mode>\": argument 4 \"999\" does not fit <octal-mode>"},
      {"set abc by 644",
       "pluginapi: command not allowed: p: no pattern allows [set abc by 644]; nearest is \"set <nft-name> to "
       "<octal-mode>\": argument 3 \"by\" is not \"to\""},
      {"set abc",
       "pluginapi: command not allowed: p: no pattern allows [set abc]; nearest is \"set <nft-name> to "
       "<octal-mode>\": \"to\" expected after argument 2"},
      {"get abc def",
       "pluginapi: command not allowed: p: no pattern allows [get abc def]; nearest is \"get "
       "<nft-name>\": argument 3 \"def\" is one too many"},
  };
  for (const auto& r : refusals) {
    auto res = checkPolicy(policy, words(r.args), "p");
    ASSERT_FALSE(res) << r.args;
    EXPECT_TRUE(res.error().is(ErrCommandNotAllowed));
    EXPECT_EQ(res.error().text(), r.text);
  }
  // Arguments are matched as given when the policy does not flatten them.
  EXPECT_FALSE(checkPolicy(policy, std::vector<std::string>{"get abc"}));
  EXPECT_FALSE(checkPolicy(policy, std::vector<std::string>{"get", "abc", ""}));
}

TEST(RootPolicyMatcher, FlattenAndStatements) {
  using namespace rootpolicy;
  const CommandPolicy policy{
      {CommandPattern{{lit("a"), shp(shapeNftName)}, {}, false, "a"},
       CommandPattern{{lit("-j"), lit("b")}, {}, false, "b"},
       CommandPattern{{lit("c"), lit("{"), shp(shapeNftName), lit(";"), lit("}")}, {}, false, "c"}},
      3,
      true};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> notes;  // empty: refused
  };
  const std::vector<Case> cases = {
      {{"a x"}, {"a"}},
      {{" a\t x  "}, {"a"}},
      {{"a", "", "x"}, {"a"}},
      {{"-j b ; a x"}, {"b", "a"}},
      {{"a x", ";", "a", "y", ";", "-j", "b"}, {}},  // an option after the first statement
      {{"a x ; a y ; a z"}, {"a", "a", "a"}},
      {{"a x ; a y ; a z ; a w"}, {}},  // four statements, at most three
      {{"c { x ; }"}, {"c"}},           // ";" inside braces stays in its statement
      {{"c { x ; } ; a y"}, {"c", "a"}},
      {{"a x ;"}, {}},  // an empty statement
      {{"; a x"}, {}},
      {{"a x;"}, {}},
      {{"a x\na y"}, {}},  // a newline is not a blank here
      {{"a x\n"}, {}},
      {{""}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += base::quote(a) + " ";
    auto res = checkPolicy(policy, c.args);
    if (c.notes.empty()) {
      EXPECT_FALSE(res) << shown;
      continue;
    }
    ASSERT_TRUE(res) << shown << res.error().text();
    std::vector<std::string> notes;
    for (const auto& s : res->Statements) notes.push_back(s.Pattern->Note);
    EXPECT_EQ(notes, c.notes) << shown;
  }
  auto res = checkPolicy(policy, std::vector<std::string>{" -j  b ;", "a\tx"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Args, (std::vector<std::string>{"-j", "b", ";", "a", "x"}));
  ASSERT_EQ(res->Statements.size(), 2u);
  EXPECT_EQ(res->Statements[1].Args, (std::vector<std::string>{"a", "x"}));
}

}  // namespace
