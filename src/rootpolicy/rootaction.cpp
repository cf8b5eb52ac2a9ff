// The catalogue, written as data: one function per program, its patterns in
// the order they are tried. Notes are shown to people as they are.
#include "rootpolicy/rootaction.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/quote.h"

namespace rootpolicy {

namespace {

CommandPattern pat(std::vector<TokenPattern> tokens, std::string note) {
  return CommandPattern{std::move(tokens), {}, false, std::move(note)};
}

CommandPattern patTail(std::vector<TokenPattern> tokens, std::vector<ArgShape> tail, bool repeat, std::string note) {
  return CommandPattern{std::move(tokens), std::move(tail), repeat, std::move(note)};
}

CommandPolicy plain(std::vector<CommandPattern> patterns) { return CommandPolicy{std::move(patterns), 0, false}; }

CommandPolicy nginxPolicy() {
  return plain({
      pat({lit("-s"), lit("reload")}, "重载配置"),
      pat({lit("-t")}, "配置语法检查"),
      pat({lit("-T")}, "打印配置并检查语法"),
      pat({lit("-v")}, "版本"),
      pat({lit("-V")}, "版本与编译参数"),
  });
}

CommandPolicy ufwPolicy() {
  return plain({
      pat({lit("status")}, "状态概要"),
      pat({lit("status"), lit("verbose")}, "状态明细"),
      pat({lit("status"), lit("numbered")}, "带编号规则"),
      pat({lit("show"), lit("added")}, "本工具添加的规则"),
      pat({lit("show"), lit("raw")}, "底层规则"),
      pat({lit("--version")}, "版本"),
      pat({lit("reload")}, "重载规则"),
      patTail({lit("allow")}, {shapeUfwTarget}, true, "放行目标"),
      patTail({lit("deny")}, {shapeUfwTarget}, true, "拒绝目标"),
      patTail({lit("delete")}, {shapeUfwTarget}, true, "删除目标规则"),
  });
}

CommandPolicy iptablesPolicy() {
  const auto chain = shp(shapeChainName);
  const auto table = shp(shapeIptablesTable);
  return plain({
      pat({lit("-S")}, "列出规则"),
      pat({lit("-S"), chain}, "列出链规则"),
      pat({lit("-L")}, "列出链"),
      pat({lit("-L"), chain}, "列出指定链"),
      pat({lit("-L"), lit("-n")}, "列出链（数字）"),
      pat({lit("-L"), lit("-n"), lit("-v")}, "列出链（数字+计数）"),
      pat({lit("-L"), chain, lit("-n")}, "列出指定链（数字）"),
      pat({lit("-L"), chain, lit("-n"), lit("-v")}, "列出指定链（数字+计数）"),
      pat({lit("-t"), table, lit("-S")}, "列出表规则"),
      pat({lit("-t"), table, lit("-S"), chain}, "列出表内链规则"),
      pat({lit("-t"), table, lit("-L"), lit("-n"), lit("-v")}, "列出表链（数字+计数）"),
  });
}

CommandPolicy systemctlPolicy() {
  const auto unit = shp(shapeUnitName);
  return plain({
      pat({lit("is-active"), unit}, "单元是否活跃"),
      pat({lit("is-enabled"), unit}, "单元是否自启"),
      pat({lit("status"), unit}, "单元状态"),
      pat({lit("status"), unit, lit("--no-pager")}, "单元状态（不分页）"),
      pat({lit("show"), unit}, "单元属性"),
      pat({lit("cat"), unit}, "单元定义"),
      pat({lit("list-units")}, "单元列表"),
      pat({lit("list-unit-files")}, "单元文件列表"),
      pat({lit("--version")}, "版本"),
  });
}

CommandPolicy crontabPolicy() {
  const auto user = shp(shapeUserName);
  return plain({
      pat({lit("-l")}, "当前用户任务"),
      pat({lit("-l"), lit("-u"), user}, "指定用户任务"),
      pat({lit("-u"), user, lit("-l")}, "指定用户任务"),
  });
}

CommandPolicy chmodPolicy() {
  return plain({pat({shp(shapeOctalMode), shp(shapeTirnPath)}, "调整 tirn 自有文件权限")});
}

CommandPolicy chownPolicy() {
  return plain({pat({shp(shapeUserGroup), shp(shapeTirnPath)}, "调整 tirn 自有文件属主")});
}

CommandPolicy dockerPolicy() {
  const auto ref = shp(shapeContainerRef);
  return plain({
      pat({lit("ps")}, "容器列表"),
      pat({lit("ps"), lit("-a")}, "容器列表（含停止）"),
      pat({lit("inspect"), ref}, "容器详情"),
      pat({lit("logs"), ref}, "容器日志"),
      pat({lit("stats"), lit("--no-stream"), ref}, "容器资源"),
      pat({lit("images")}, "镜像列表"),
      pat({lit("version")}, "版本"),
      pat({lit("info")}, "运行信息"),
  });
}

CommandPolicy nftPolicy() { return CommandPolicy{nftPatterns(), 8, true}; }

CommandPolicy resolvectlPolicy() {
  const auto iface = shp(shapeIfaceName);
  const auto name = shp(shapeDNSName);
  return plain({
      pat({lit("status")}, "解析器状态"),
      pat({lit("status"), iface}, "指定链路状态"),
      pat({lit("statistics")}, "缓存统计"),
      pat({lit("query"), name}, "域名解析"),
      pat({lit("query"), name, shp(shapeDNSType)}, "指定类型解析"),
      pat({lit("resolve"), name}, "解析（含链路信息）"),
      pat({lit("flush-caches")}, "刷新缓存"),
      pat({lit("dns"), iface}, "链路 DNS"),
      pat({lit("domain"), iface}, "链路域"),
  });
}

CommandPolicy unboundControlPolicy() {
  return plain({
      pat({lit("status")}, "状态"),
      pat({lit("stats")}, "统计（清零）"),
      pat({lit("stats_noreset")}, "统计（不清零）"),
      pat({lit("list_forwards")}, "转发区"),
      pat({lit("list_local_zones")}, "本地区"),
      pat({lit("get_option"), shp(shapeUnboundOption)}, "读取选项"),
      pat({lit("flush_zone"), shp(shapeDNSName)}, "刷新区域缓存"),
      pat({lit("flush_bogus")}, "刷新 bogus 缓存"),
      pat({lit("flush_negative")}, "刷新否定缓存"),
  });
}

CommandPolicy digPolicy() {
  const auto server = shp(shapeDigServer);
  const auto name = shp(shapeDNSName);
  const auto type = shp(shapeDNSType);
  const auto option = shp(shapeDigOption);
  return plain({
      pat({name}, ""),
      pat({name, type}, ""),
      pat({name, option}, ""),
      pat({name, type, option}, ""),
      pat({server, name}, ""),
      pat({server, name, type}, ""),
      pat({server, name, type, option}, ""),
  });
}

CommandPolicy fail2banClientPolicy() {
  const auto jail = shp(shapeFail2banJail);
  return plain({
      pat({lit("status")}, "总状态"),
      pat({lit("status"), jail}, "jail 状态"),
      patTail({lit("set"), jail, lit("banip")}, {shapeAddr}, false, "封禁 IP"),
      patTail({lit("set"), jail, lit("unbanip")}, {shapeAddr}, false, "解封 IP"),
  });
}

// The three brace and keyword shapes of the element patterns are built anew
// for each pattern that uses them, as the element patterns are written.
ArgShape nftSetOpen() { return makeShape("nft-set-open", R"(^\{$)"); }
ArgShape nftSetClose() { return makeShape("nft-set-close", R"(^\}$)"); }
ArgShape nftTimeoutKw() { return makeShape("nft-timeout-kw", R"(^timeout$)"); }

// The most expression tokens one rule addition may carry.
constexpr int maxRuleExprTokens = 28;

}  // namespace

std::vector<CommandPattern> nftPatterns() {
  const auto family = shp(shapeNftFamily);
  const auto table = shp(shapeTirnNftTable);
  const auto name = shp(shapeNftName);
  std::vector<CommandPattern> out = {
      pat({lit("add"), lit("table"), family, table}, "建 tirn 表"),
      pat({lit("delete"), lit("table"), family, table}, "删 tirn 表"),
      pat({lit("add"), lit("set"), family, table, name, lit("{"), lit("type"), shp(shapeNftSetType), lit(";"),
           lit("flags"), shp(shapeNftSetFlags), lit(";"), lit("}")},
          "建集合"),
      pat({lit("add"), lit("chain"), family, table, name, lit("{"), lit("type"), lit("filter"), lit("hook"),
           shp(shapeNftHook), lit("priority"), shp(shapeNftPriority), lit(";"), lit("policy"), shp(shapeNftPolicy),
           lit(";"), lit("}")},
          "建 base chain"),
      pat({lit("flush"), lit("chain"), family, table, name}, "清空链"),
      patTail({lit("add"), lit("element"), family, table, name}, {nftSetOpen(), shapeAddr, nftSetClose()}, false,
              "加集合元素"),
      patTail({lit("add"), lit("element"), family, table, name},
              {nftSetOpen(), shapeAddr, nftTimeoutKw(), shapeNftTimeout, nftSetClose()}, false, "加带超时的集合元素"),
      patTail({lit("delete"), lit("element"), family, table, name}, {nftSetOpen(), shapeAddr, nftSetClose()}, false,
              "删集合元素"),
      pat({lit("list"), lit("table"), family, table}, "列出 tirn 表"),
      pat({lit("-j"), lit("list"), lit("table"), family, table}, "列出 tirn 表（JSON）"),
      pat({lit("-a"), lit("-j"), lit("list"), lit("table"), family, table}, "列出 tirn 表（句柄+JSON）"),
      pat({lit("list"), lit("set"), family, table, name}, "列出集合"),
      pat({lit("-j"), lit("list"), lit("set"), family, table, name}, "列出集合（JSON）"),
      pat({lit("list"), lit("ruleset")}, "列出全部规则"),
      pat({lit("list"), lit("tables")}, "列出全部表"),
  };
  const auto expr = shp(shapeNftExprToken);
  for (int k = 1; k <= maxRuleExprTokens; ++k) {
    std::vector<TokenPattern> tokens = {lit("add"), lit("rule"), family, table, name};
    tokens.insert(tokens.end(), k, expr);
    out.push_back(pat(std::move(tokens), "加链规则"));
  }
  return out;
}

std::unordered_map<std::string, CommandPolicy> buildCommandPolicies() {
  std::unordered_map<std::string, CommandPolicy> out;
  out.emplace("nginx", nginxPolicy());
  out.emplace("ufw", ufwPolicy());
  out.emplace("iptables", iptablesPolicy());
  out.emplace("systemctl", systemctlPolicy());
  out.emplace("crontab", crontabPolicy());
  out.emplace("chmod", chmodPolicy());
  out.emplace("chown", chownPolicy());
  out.emplace("docker", dockerPolicy());
  out.emplace("nft", nftPolicy());
  out.emplace("resolvectl", resolvectlPolicy());
  out.emplace("unbound-control", unboundControlPolicy());
  out.emplace("dig", digPolicy());
  out.emplace("fail2ban-client", fail2banClientPolicy());
  return out;
}

std::unordered_set<std::string> derivedCommandAllowlist() {
  std::unordered_set<std::string> out;
  out.reserve(commandPolicies.size());
  for (const auto& [name, policy] : commandPolicies) out.insert(name);
  return out;
}

namespace {

base::Error refuse(std::string_view why) { return base::wrap(ErrCommandNotAllowed, why); }

// The bare name a program is judged under, or why it cannot be.
base::Result<std::string> resolveProgram(std::string_view program) {
  if (program.empty()) return base::fail(refuse("empty program name"));
  std::string_view name = program;
  if (size_t slash = program.rfind('/'); slash != std::string_view::npos) {
    // Exact spelling only: "/usr/bin/../tmp" and "//bin" name other places or
    // hide what they name.
    if (!trustedBinDirs.contains(program.substr(0, slash)))
      return base::fail(refuse(fmt::format("{} is not in a trusted directory", base::quote(program))));
    name = program.substr(slash + 1);
  }
  if (!re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *actionNamePattern))
    return base::fail(refuse(fmt::format("{} is not a command name", base::quote(name))));
  if (!commandAllowlist.contains(std::string(name)))
    return base::fail(refuse(fmt::format("{} is not an allowed program", base::quote(name))));
  return std::string(name);
}

}  // namespace

base::Result<CommandMatch> checkCommand(std::string_view program, std::span<const std::string> args) {
  auto name = resolveProgram(program);
  if (!name) return base::fail(name.error());
  auto policy = commandPolicies.find(*name);
  if (policy == commandPolicies.end()) return base::fail(refuse(fmt::format("{} has no policy", base::quote(*name))));
  auto match = checkPolicy(policy->second, args, *name);
  if (!match) return base::fail(match.error());
  return CommandMatch{std::move(*name), std::move(*match)};
}

}  // namespace rootpolicy
