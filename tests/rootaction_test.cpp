// links: tirn_rootpolicy PkgConfig::RE2
// The catalogue of privileged commands: its exact content, the allowlist, and
// the matcher on allowed and refused command lines for every program, plus
// the development host's "policy" subcommand that asks it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <re2/re2.h>
#include "support/build_paths.h"
#include "support/words.h"

#include "base/quote.h"
#include "rootpolicy/rootaction.h"

namespace {

using rootpolicy::commandPolicies;

using testsupport::words;

TEST(RootActionCatalogue, ProgramsAndCounts) {
  struct Row {
    std::string program;
    size_t patterns;
    int maxStatements;
    bool flatten;
  };
  const std::vector<Row> rows = {
      {"nginx", 5, 0, false},
      {"ufw", 10, 0, false},
      {"iptables", 11, 0, false},
      {"systemctl", 9, 0, false},
      {"crontab", 3, 0, false},
      {"chmod", 1, 0, false},
      {"chown", 1, 0, false},
      {"docker", 8, 0, false},
      {"nft", 43, 8, true},
      {"resolvectl", 9, 0, false},
      {"unbound-control", 9, 0, false},
      {"dig", 7, 0, false},
      {"fail2ban-client", 4, 0, false},
  };
  EXPECT_EQ(commandPolicies.size(), rows.size());
  size_t total = 0;
  for (const auto& r : rows) {
    auto it = commandPolicies.find(r.program);
    ASSERT_NE(it, commandPolicies.end()) << r.program;
    EXPECT_EQ(it->second.Patterns.size(), r.patterns) << r.program;
    EXPECT_EQ(it->second.MaxStatements, r.maxStatements) << r.program;
    EXPECT_EQ(it->second.FlattenArgs, r.flatten) << r.program;
    EXPECT_TRUE(re2::RE2::FullMatch(r.program, *rootpolicy::actionNamePattern)) << r.program;
    total += it->second.Patterns.size();
  }
  EXPECT_EQ(total, 120u);
  // Built after the shapes, whatever order the objects were initialised in:
  // every shaped token and tail holds a compiled pattern.
  for (const auto& [name, policy] : commandPolicies)
    for (const auto& p : policy.Patterns) {
      for (const auto& t : p.Tokens)
        EXPECT_TRUE(t.Literal.empty() ? t.Shape.Pattern && !t.Shape.Name.empty() : !t.Shape.Pattern) << name;
      for (const auto& s : p.Tail) EXPECT_TRUE(s.Pattern && !s.Name.empty()) << name;
    }
  for (const char* other : {"/usr/sbin/nft", "NFT", "Nginx", "bash", "", "nft "})
    EXPECT_EQ(commandPolicies.count(other), 0u) << other;

  std::unordered_set<std::string> keys;
  for (const auto& [name, policy] : commandPolicies) keys.insert(name);
  EXPECT_EQ(rootpolicy::commandAllowlist, keys);
}

// Every fixed pattern in catalogue order, in describe form, with its note
// byte for byte; the 28 rule additions of nft are checked apart.
TEST(RootActionCatalogue, EveryPatternAndNote) {
  struct Row {
    std::string program;
    std::string pattern;
    std::string note;
  };
  const std::vector<Row> rows = {
      {"nginx", "-s reload", "重载配置"},
      {"nginx", "-t", "配置语法检查"},
      {"nginx", "-T", "打印配置并检查语法"},
      {"nginx", "-v", "版本"},
      {"nginx", "-V", "版本与编译参数"},
      {"ufw", "status", "状态概要"},
      {"ufw", "status verbose", "状态明细"},
      {"ufw", "status numbered", "带编号规则"},
      {"ufw", "show added", "本工具添加的规则"},
      {"ufw", "show raw", "底层规则"},
      {"ufw", "--version", "版本"},
      {"ufw", "reload", "重载规则"},
      {"ufw", "allow <ufw-target>...", "放行目标"},
      {"ufw", "deny <ufw-target>...", "拒绝目标"},
      {"ufw", "delete <ufw-target>...", "删除目标规则"},
      {"iptables", "-S", "列出规则"},
      {"iptables", "-S <chain-name>", "列出链规则"},
      {"iptables", "-L", "列出链"},
      {"iptables", "-L <chain-name>", "列出指定链"},
      {"iptables", "-L -n", "列出链（数字）"},
      {"iptables", "-L -n -v", "列出链（数字+计数）"},
      {"iptables", "-L <chain-name> -n", "列出指定链（数字）"},
      {"iptables", "-L <chain-name> -n -v", "列出指定链（数字+计数）"},
      {"iptables", "-t <iptables-table> -S", "列出表规则"},
      {"iptables", "-t <iptables-table> -S <chain-name>", "列出表内链规则"},
      {"iptables", "-t <iptables-table> -L -n -v", "列出表链（数字+计数）"},
      {"systemctl", "is-active <unit-name>", "单元是否活跃"},
      {"systemctl", "is-enabled <unit-name>", "单元是否自启"},
      {"systemctl", "status <unit-name>", "单元状态"},
      {"systemctl", "status <unit-name> --no-pager", "单元状态（不分页）"},
      {"systemctl", "show <unit-name>", "单元属性"},
      {"systemctl", "cat <unit-name>", "单元定义"},
      {"systemctl", "list-units", "单元列表"},
      {"systemctl", "list-unit-files", "单元文件列表"},
      {"systemctl", "--version", "版本"},
      {"crontab", "-l", "当前用户任务"},
      {"crontab", "-l -u <user-name>", "指定用户任务"},
      {"crontab", "-u <user-name> -l", "指定用户任务"},
      {"chmod", "<octal-mode> <tirn-path>", "调整 tirn 自有文件权限"},
      {"chown", "<user[:group]> <tirn-path>", "调整 tirn 自有文件属主"},
      {"docker", "ps", "容器列表"},
      {"docker", "ps -a", "容器列表（含停止）"},
      {"docker", "inspect <container-ref>", "容器详情"},
      {"docker", "logs <container-ref>", "容器日志"},
      {"docker", "stats --no-stream <container-ref>", "容器资源"},
      {"docker", "images", "镜像列表"},
      {"docker", "version", "版本"},
      {"docker", "info", "运行信息"},
      {"nft", "add table <nft-family> <tirn-nft-table>", "建 tirn 表"},
      {"nft", "delete table <nft-family> <tirn-nft-table>", "删 tirn 表"},
      {"nft", "add set <nft-family> <tirn-nft-table> <nft-name> { type <nft-set-type> ; flags <nft-set-flags> ; }",
       "建集合"},
      {"nft",
       "add chain <nft-family> <tirn-nft-table> <nft-name> { type filter hook <nft-hook> priority <nft-priority> ; "
       "policy <nft-policy> ; }",
       "建 base chain"},
      {"nft", "flush chain <nft-family> <tirn-nft-table> <nft-name>", "清空链"},
      {"nft",
       "add element <nft-family> <tirn-nft-table> <nft-name> <nft-set-open> <ipv4-or-ipv6[/cidr]> <nft-set-close>",
       "加集合元素"},
      {"nft",
       "add element <nft-family> <tirn-nft-table> <nft-name> <nft-set-open> <ipv4-or-ipv6[/cidr]> <nft-timeout-kw> "
       "<nft-timeout> <nft-set-close>",
       "加带超时的集合元素"},
      {"nft",
       "delete element <nft-family> <tirn-nft-table> <nft-name> <nft-set-open> <ipv4-or-ipv6[/cidr]> <nft-set-close>",
       "删集合元素"},
      {"nft", "list table <nft-family> <tirn-nft-table>", "列出 tirn 表"},
      {"nft", "-j list table <nft-family> <tirn-nft-table>", "列出 tirn 表（JSON）"},
      {"nft", "-a -j list table <nft-family> <tirn-nft-table>", "列出 tirn 表（句柄+JSON）"},
      {"nft", "list set <nft-family> <tirn-nft-table> <nft-name>", "列出集合"},
      {"nft", "-j list set <nft-family> <tirn-nft-table> <nft-name>", "列出集合（JSON）"},
      {"nft", "list ruleset", "列出全部规则"},
      {"nft", "list tables", "列出全部表"},
      {"resolvectl", "status", "解析器状态"},
      {"resolvectl", "status <iface-name>", "指定链路状态"},
      {"resolvectl", "statistics", "缓存统计"},
      {"resolvectl", "query <dns-name>", "域名解析"},
      {"resolvectl", "query <dns-name> <dns-type>", "指定类型解析"},
      {"resolvectl", "resolve <dns-name>", "解析（含链路信息）"},
      {"resolvectl", "flush-caches", "刷新缓存"},
      {"resolvectl", "dns <iface-name>", "链路 DNS"},
      {"resolvectl", "domain <iface-name>", "链路域"},
      {"unbound-control", "status", "状态"},
      {"unbound-control", "stats", "统计（清零）"},
      {"unbound-control", "stats_noreset", "统计（不清零）"},
      {"unbound-control", "list_forwards", "转发区"},
      {"unbound-control", "list_local_zones", "本地区"},
      {"unbound-control", "get_option <unbound-option>", "读取选项"},
      {"unbound-control", "flush_zone <dns-name>", "刷新区域缓存"},
      {"unbound-control", "flush_bogus", "刷新 bogus 缓存"},
      {"unbound-control", "flush_negative", "刷新否定缓存"},
      {"dig", "<dns-name>", ""},
      {"dig", "<dns-name> <dns-type>", ""},
      {"dig", "<dns-name> <dig-option>", ""},
      {"dig", "<dns-name> <dns-type> <dig-option>", ""},
      {"dig", "<@server> <dns-name>", ""},
      {"dig", "<@server> <dns-name> <dns-type>", ""},
      {"dig", "<@server> <dns-name> <dns-type> <dig-option>", ""},
      {"fail2ban-client", "status", "总状态"},
      {"fail2ban-client", "status <fail2ban-jail>", "jail 状态"},
      {"fail2ban-client", "set <fail2ban-jail> banip <ipv4-or-ipv6[/cidr]>", "封禁 IP"},
      {"fail2ban-client", "set <fail2ban-jail> unbanip <ipv4-or-ipv6[/cidr]>", "解封 IP"},
  };
  std::map<std::string, size_t> next;
  for (const auto& r : rows) {
    const auto& patterns = commandPolicies.at(r.program).Patterns;
    size_t i = next[r.program]++;
    ASSERT_LT(i, patterns.size()) << r.program;
    EXPECT_EQ(patterns[i].describe(), r.pattern) << r.program << " #" << i + 1;
    EXPECT_EQ(patterns[i].Note, r.note) << r.program << " #" << i + 1;
  }
  for (const auto& [program, policy] : commandPolicies) {
    size_t fixed = program == "nft" ? 15 : policy.Patterns.size();
    EXPECT_EQ(next[program], fixed) << program;
  }
}

TEST(RootActionCatalogue, TailsWhereTheCatalogueHasThem) {
  auto tailOf = [](const std::string& program, size_t i) { return commandPolicies.at(program).Patterns.at(i); };
  for (size_t i : {7, 8, 9}) {
    EXPECT_EQ(tailOf("ufw", i).Tokens.size(), 1u);
    EXPECT_EQ(tailOf("ufw", i).Tail.size(), 1u);
    EXPECT_TRUE(tailOf("ufw", i).TailRepeat);
  }
  for (size_t i : {2, 3}) {
    EXPECT_EQ(tailOf("fail2ban-client", i).Tail.size(), 1u);
    EXPECT_FALSE(tailOf("fail2ban-client", i).TailRepeat);
  }
  EXPECT_EQ(tailOf("nft", 5).Tail.size(), 3u);
  EXPECT_EQ(tailOf("nft", 6).Tail.size(), 5u);
  EXPECT_EQ(tailOf("nft", 7).Tail.size(), 3u);
  size_t withTail = 0;
  for (const auto& [program, policy] : commandPolicies)
    for (const auto& p : policy.Patterns) withTail += p.Tail.empty() ? 0 : 1;
  EXPECT_EQ(withTail, 8u);
}

TEST(RootActionCatalogue, NftRuleAdditionsShareOneCompiledPattern) {
  const auto patterns = rootpolicy::nftPatterns();
  ASSERT_EQ(patterns.size(), 43u);
  const auto* expr = rootpolicy::shapeNftExprToken.Pattern.get();
  ASSERT_NE(expr, nullptr);
  for (size_t k = 1; k <= 28; ++k) {
    const auto& p = patterns[14 + k];
    EXPECT_EQ(p.Tokens.size(), 5 + k);
    EXPECT_EQ(p.Note, "加链规则");
    EXPECT_TRUE(p.Tail.empty());
    EXPECT_EQ(p.describe().substr(0, 51), "add rule <nft-family> <tirn-nft-table> <nft-name> <");
    for (size_t t = 5; t < p.Tokens.size(); ++t) EXPECT_EQ(p.Tokens[t].Shape.Pattern.get(), expr);
  }
  // The catalogue's own tokens share the module-level shapes' patterns too.
  EXPECT_EQ(commandPolicies.at("nft").Patterns[42].Tokens[32].Shape.Pattern.get(), expr);
  EXPECT_EQ(commandPolicies.at("chmod").Patterns[0].Tokens[1].Shape.Pattern.get(),
            rootpolicy::shapeTirnPath.Pattern.get());
}

struct CommandCase {
  std::string program;
  std::vector<std::string> args;
  std::string want;  // the note of the allowing pattern, or "!" and a part of the reason
};

std::vector<std::string> ruleWith(size_t exprTokens) {
  auto args = words("add rule inet tirn_fw input");
  for (size_t i = 0; i < exprTokens; ++i) args.emplace_back(i % 2 ? "accept" : "counter");
  return args;
}

std::vector<std::string> statements(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += (i ? " ; " : "") + std::string("list ruleset");
  return {text};
}

const std::vector<CommandCase>& commandCases() {
  static const std::vector<CommandCase> cases = {
      {"nginx", words("-s reload"), "重载配置"},
      {"nginx", words("-V"), "版本与编译参数"},
      {"nginx", words("-s stop"), "!argument 2 \"stop\" is not \"reload\""},
      {"nginx", {}, "!\"-s\" expected after argument 0"},
      {"nginx", words("-t -c /tmp/evil.conf"), "!one too many"},

      {"ufw", words("status verbose"), "状态明细"},
      {"ufw", words("allow 22"), "放行目标"},
      {"ufw", words("deny 22,80,443/tcp OpenSSH 8080"), "拒绝目标"},
      {"ufw", words("allow"), "!<ufw-target> expected"},
      {"ufw", words("allow 70000"), "!does not fit <ufw-target>"},
      {"ufw", words("disable"), "!no pattern allows"},
      // ufw's own syntax words would turn a target into a rule of any reach.
      {"ufw", words("allow from any"), "!argument 2 \"from\" does not fit <ufw-target>"},
      {"ufw", words("allow in on eth0"), "!argument 2 \"in\" does not fit <ufw-target>"},
      {"ufw", words("allow to any port 22"), "!argument 2 \"to\" does not fit <ufw-target>"},
      {"ufw", words("delete allow"), "!argument 2 \"allow\" does not fit <ufw-target>"},
      {"ufw", words("allow 22 proto tcp"), "!argument 3 \"proto\" does not fit <ufw-target>"},
      {"ufw", words("deny OpenSSH Any"), "!argument 3 \"Any\" does not fit <ufw-target>"},
      {"ufw", words("allow OpenSSH Nginx Apache"), "放行目标"},
      {"ufw", words("delete Postfix"), "删除目标规则"},

      {"iptables", words("-S"), "列出规则"},
      {"iptables", words("-L INPUT -n -v"), "列出指定链（数字+计数）"},
      {"iptables", words("-t nat -S"), "列出表规则"},
      {"iptables", words("-t nat -S POSTROUTING"), "列出表内链规则"},
      {"iptables", words("-t nat -L -n -v"), "列出表链（数字+计数）"},
      {"iptables", words("-t nat -L"), "!no pattern allows"},
      {"iptables", words("-t nat -L -n"), "!no pattern allows"},
      {"iptables", words("-S -t nat"), "!no pattern allows"},
      {"iptables", words("-L -Z"), "!argument 2 \"-Z\" does not fit <chain-name>"},
      {"iptables", words("-F"), "!no pattern allows"},

      {"systemctl", words("status nginx.service --no-pager"), "单元状态（不分页）"},
      {"systemctl", words("is-active getty@tty1.service"), "单元是否活跃"},
      {"systemctl", words("restart nginx"), "!no pattern allows"},
      {"systemctl", words("status"), "!<unit-name> expected"},

      {"crontab", words("-l"), "当前用户任务"},
      {"crontab", words("-l -u alice"), "指定用户任务"},
      {"crontab", words("-u alice -l"), "指定用户任务"},
      {"crontab", words("-u alice"), "!\"-l\" expected"},
      {"crontab", words("-u alice -r"), "!no pattern allows"},
      {"crontab", words("-l -u Alice"), "!does not fit <user-name>"},

      {"chmod", words("644 /etc/tirn/app.conf"), "调整 tirn 自有文件权限"},
      {"chmod", words("644 /etc/tirn/../shadow"), "!does not fit <tirn-path>"},
      {"chmod", words("600 /var/lib/tirn/./x"), "!does not fit <tirn-path>"},
      {"chmod", words("4755 /etc/tirn/x"), "!does not fit <octal-mode>"},
      {"chmod", words("-R 644 /etc/tirn/x"), "!no pattern allows"},

      {"chown", words("tirn:tirn /var/lib/tirn/db"), "调整 tirn 自有文件属主"},
      {"chown", words("root /run/tirn/../../etc/passwd"), "!does not fit <tirn-path>"},
      {"chown", words("root /etc/passwd"), "!does not fit <tirn-path>"},

      {"docker", words("ps -a"), "容器列表（含停止）"},
      {"docker", words("stats --no-stream web"), "容器资源"},
      {"docker", words("ps -a -q"), "!one too many"},
      {"docker", words("rm web"), "!no pattern allows"},
      {"docker", words("inspect --format x"), "!does not fit <container-ref>"},

      {"nft", words("add table inet tirn_fw"), "建 tirn 表"},
      {"nft", {"add table inet tirn_fw"}, "建 tirn 表"},
      {"nft", words("add set inet tirn_fw blocked { type ipv4_addr ; flags interval,timeout ; }"), "建集合"},
      {"nft",
       {"add chain inet tirn_fw input { type filter hook input priority -150 ; policy drop ; }"},
       "建 base chain"},
      {"nft", words("add element inet tirn_fw blocked { 10.0.0.0/8 }"), "加集合元素"},
      {"nft", {"add element inet tirn_fw blocked {", "2001:db8::1", "timeout", "1h", "}"}, "加带超时的集合元素"},
      {"nft", words("delete element inet tirn_fw blocked { 10.0.0.1 }"), "删集合元素"},
      {"nft", words("-a -j list table inet tirn_fw"), "列出 tirn 表（句柄+JSON）"},
      {"nft", words("list ruleset"), "列出全部规则"},
      {"nft", ruleWith(28), "加链规则"},
      {"nft", ruleWith(29), "!no pattern allows"},
      {"nft", statements(8), "列出全部规则"},
      {"nft", statements(9), "!9 statements, at most 8 allowed"},
      {"nft", words("flush ruleset"), "!no pattern allows"},
      {"nft", words("add table inet filter"), "!does not fit <tirn-nft-table>"},
      {"nft", words("add element inet tirn_fw blocked { 1.2.3.4/33 }"), "!does not fit <ipv4-or-ipv6[/cidr]>"},
      {"nft", words("add element inet tirn_fw blocked {1.2.3.4}"), "!no pattern allows"},
      {"nft", {"list ruleset ; -j list ruleset"}, "!statement 2: options are allowed only before"},
      {"nft", {"list ruleset\nflush ruleset"}, "!no pattern allows"},
      {"nft", {"add rule inet tirn_fw input ip saddr { 1.2.3.4 ; flush ruleset ; }"}, "!no pattern allows"},
      {"nft", {"add table inet tirn_fw;"}, "!no pattern allows"},
      {"nft", {"list ruleset ;"}, "!statement 2: empty statement"},
      {"nft", words("add rule inet tirn_fw input -f /etc/shadow"), "!does not fit <nft-expr-token>"},

      {"resolvectl", words("status"), "解析器状态"},
      {"resolvectl", words("status eth0"), "指定链路状态"},
      {"resolvectl", words("query example.com AAAA"), "指定类型解析"},
      {"resolvectl", words("dns wg0"), "链路 DNS"},
      {"resolvectl", words("status -i"), "!does not fit <iface-name>"},
      {"resolvectl", words("query a..b"), "!does not fit <dns-name>"},
      {"resolvectl", words("revert eth0"), "!no pattern allows"},

      {"unbound-control", words("stats_noreset"), "统计（不清零）"},
      {"unbound-control", words("get_option num-threads"), "读取选项"},
      {"unbound-control", words("flush_zone example.com."), "刷新区域缓存"},
      {"unbound-control", words("stop"), "!no pattern allows"},
      {"unbound-control", words("set_option verbosity: 5"), "!no pattern allows"},

      {"dig", words("example.com"), ""},
      {"dig", words("@1.1.1.1 example.com AAAA +short"), ""},
      {"dig", words("@2001:db8::53 example.com"), ""},
      {"dig", words("example.com +tcp"), ""},
      {"dig", words("example.com +trace"), "!no pattern allows"},
      {"dig", words("@a..b example.com"), "!does not fit <@server>"},
      {"dig", words("example.com AXFR"), "!no pattern allows"},
      {"dig", words("-f /etc/shadow"), "!does not fit"},

      {"fail2ban-client", words("status sshd"), "jail 状态"},
      {"fail2ban-client", words("set sshd banip 1.2.3.4"), "封禁 IP"},
      {"fail2ban-client", words("set sshd unbanip 2001:db8::/64"), "解封 IP"},
      {"fail2ban-client", words("set sshd banip 1.2.3.4 5.6.7.8"), "!one too many"},
      {"fail2ban-client", words("set sshd banip"), "!<ipv4-or-ipv6[/cidr]> expected after argument 3"},
      {"fail2ban-client", words("stop"), "!no pattern allows"},

      // How the program is named.
      {"/usr/sbin/nft", words("list ruleset"), "列出全部规则"},
      {"/usr/local/bin/dig", words("example.com"), ""},
      {"/tmp/nft", words("list ruleset"), "!\"/tmp/nft\" is not in a trusted directory"},
      {"/usr/sbin/../../tmp/nft", words("list ruleset"), "!is not in a trusted directory"},
      {"//usr/sbin/nft", words("list ruleset"), "!is not in a trusted directory"},
      {"/usr/sbin//nft", words("list ruleset"), "!is not in a trusted directory"},
      {"usr/sbin/nft", words("list ruleset"), "!is not in a trusted directory"},
      {"./nft", words("list ruleset"), "!is not in a trusted directory"},
      {"/usr/sbin/", words("list ruleset"), "!\"\" is not a command name"},
      {"NFT", words("list ruleset"), "!\"NFT\" is not a command name"},
      {"nft\n", words("list ruleset"), "!is not a command name"},
      {"bash", words("-c id"), "!\"bash\" is not an allowed program"},
      {"/bin/bash", words("-c id"), "!\"bash\" is not an allowed program"},
      {"", {}, "!empty program name"},
  };
  return cases;
}

TEST(RootActionMatcher, AllowedAndRefusedForEveryProgram) {
  std::set<std::string> programsSeen;
  for (const auto& c : commandCases()) {
    std::string shown = base::quote(c.program);
    for (const auto& a : c.args) {
      shown += ' ';
      shown += base::quote(a);
    }
    SCOPED_TRACE(shown);
    auto res = rootpolicy::checkCommand(c.program, c.args);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(res) << "allowed by " << res->Match.Statements.at(0).Pattern->describe();
      EXPECT_TRUE(res.error().is(rootpolicy::ErrCommandNotAllowed));
      EXPECT_TRUE(res.error().text().starts_with("pluginapi: command not allowed: ")) << res.error().text();
      EXPECT_NE(res.error().text().find(c.want.substr(1)), std::string::npos) << res.error().text();
      continue;
    }
    ASSERT_TRUE(res) << res.error().text();
    programsSeen.insert(res->Program);
    for (const auto& s : res->Match.Statements) EXPECT_EQ(s.Pattern->Note, c.want);
  }
  EXPECT_EQ(programsSeen.size(), commandPolicies.size());
}

TEST(RootActionMatcher, ResultNamesProgramWordsAndPattern) {
  auto res =
      rootpolicy::checkCommand("/usr/sbin/nft", std::vector<std::string>{"add table inet tirn_a ;", "list", "tables"});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->Program, "nft");
  EXPECT_EQ(res->Match.Args, words("add table inet tirn_a ; list tables"));
  ASSERT_EQ(res->Match.Statements.size(), 2u);
  EXPECT_EQ(res->Match.Statements[0].Args, words("add table inet tirn_a"));
  EXPECT_EQ(res->Match.Statements[0].Pattern, commandPolicies.at("nft").Patterns.data());
  EXPECT_EQ(res->Match.Statements[1].Pattern->Note, "列出全部表");
}

struct DevhostRun {
  int status = -1;
  std::string out;
};

// Runs the development host with its output captured; the arguments are
// plain words that need no shell quoting.
DevhostRun runDevhost(const std::string& args) {
  DevhostRun r;
  std::string cmd = testsupport::binaryDir() + "/tirn-devhost " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");  // NOLINT(bugprone-command-processor): the test's own arguments
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(RootActionDevhost, PolicySubcommand) {
  if (access((testsupport::binaryDir() + "/tirn-devhost").c_str(), X_OK) != 0)
    GTEST_SKIP() << "tirn-devhost is not built in " << testsupport::binaryDir();
  DevhostRun ok = runDevhost("policy -- crontab -u alice -l");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "allowed: crontab -u alice -l\npattern: -u <user-name> -l\nnote: 指定用户任务\n");

  DevhostRun two = runDevhost("policy -- nft list tables \\; list ruleset");
  EXPECT_EQ(two.status, 0);
  EXPECT_EQ(two.out,
            "allowed: nft list tables ; list ruleset\n"
            "statement 1: nft list tables\n  pattern: list tables\n  note: 列出全部表\n"
            "statement 2: nft list ruleset\n  pattern: list ruleset\n  note: 列出全部规则\n");

  DevhostRun dig = runDevhost("policy dig example.com");
  EXPECT_EQ(dig.status, 0);
  EXPECT_NE(dig.out.find("note: (none)"), std::string::npos) << dig.out;

  DevhostRun no = runDevhost("policy -- chmod 644 /etc/tirn/../shadow");
  EXPECT_EQ(no.status, 1);
  EXPECT_EQ(no.out,
            "not allowed: pluginapi: command not allowed: chmod: no pattern allows [644 /etc/tirn/../shadow]; "
            "nearest is \"<octal-mode> <tirn-path>\": argument 2 \"/etc/tirn/../shadow\" does not fit "
            "<tirn-path>\n");

  EXPECT_EQ(runDevhost("policy --").status, 2);
  DevhostRun unknown = runDevhost("frobnicate");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "tirn-devhost: unknown subcommand \"frobnicate\"\n");
}

}  // namespace
