// The model of the privileged commands a plugin may have the host run as
// root: named argument shapes, the tokens and patterns built from them, one
// policy per program, and the matcher that applies a policy to an argument
// list. The catalogue of programs itself lives in rootaction.h.
//
// Everything here is immutable start-up state. The 27 module-level shapes,
// actionNamePattern and trustedBinDirs are inline variables so that every
// translation unit that includes this header initialises them (once, under
// their guard) before anything defined after the include: the catalogue in
// rootaction can rely on them during its own static initialisation, whatever
// order the linker puts the objects in. A pattern that does not compile is a
// defect of the build and aborts the process before main() runs.
//
// Matching rules (the part the data leaves open, decided here):
// - A shape matches an argument when its pattern matches the whole argument
//   (RE2::FullMatch on the argument's bytes, embedded NUL bytes included; "$"
//   is end of text, so a trailing newline never satisfies it) and its check,
//   if any, accepts it. A shape without a pattern matches nothing.
// - A literal token matches only the identical argument; a shaped token
//   matches what its shape matches.
// - A pattern matches an argument list when its tokens match the leading
//   arguments one for one and the rest is covered by the tail: without
//   TailRepeat the tail's shapes match the remaining arguments exactly once,
//   one each, in order; with TailRepeat the remaining arguments are one or
//   more whole repetitions of the tail. An empty tail means nothing may follow
//   the tokens, TailRepeat or not.
// - FlattenArgs (nft): the program joins its arguments with blanks and parses
//   the text itself, so argument boundaries mean nothing to it. Each argument
//   is therefore split at spaces and tabs into words, empty words dropped, and
//   the words are matched and are what the host should run. Any other white
//   space (a newline in particular, a command separator for nft) stays inside
//   its word, where no token accepts it.
// - MaxStatements > 0 (nft: 8): the words are split into statements at every
//   word that is exactly ";" outside braces (depth counted over the "{" and "}"
//   characters of all words, so the ";" inside "{ type ... ; }" belongs to its
//   statement). There may be at most MaxStatements statements, none empty, each
//   must be allowed by some pattern on its own, and only the first may begin
//   with an option word (one starting with "-"), because the program reads
//   options only before its first command. With MaxStatements 0 the argument
//   list is one statement and ";" is an ordinary argument.
// - The first pattern in catalogue order that matches a statement allows it.
#pragma once

#include <array>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace rootpolicy {

// An extra test on a whole argument that a pattern cannot express; true
// accepts. Plain functions, so every copy of a shape shares the same one.
using ShapeCheck = bool (*)(std::string_view arg);

// A named kind of argument.
struct ArgShape {
  std::string Name;
  std::shared_ptr<const re2::RE2> Pattern;  // shared by every copy, never null in a built shape
  ShapeCheck Check = nullptr;

  // True when the pattern matches the whole argument and the check, if any,
  // accepts it; false for a shape without a pattern.
  bool Match(std::string_view arg) const;
};

// One positional token: exactly the word Literal when it is not empty,
// otherwise one argument of Shape.
struct TokenPattern {
  std::string Literal;
  ArgShape Shape;

  // A literal matches only the identical argument; a shape as ArgShape::Match.
  bool matches(std::string_view arg) const;
  // The printable form used in messages: the literal word (quoted when it is
  // not a plain word), or the shape's name in angle brackets: "<chain-name>".
  std::string describe() const;
};

// One allowed argument list (matching rules in the file comment).
struct CommandPattern {
  std::vector<TokenPattern> Tokens;
  std::vector<ArgShape> Tail;
  bool TailRepeat = false;
  std::string Note;

  // Tokens then tail, blank-separated, in describe form; a repeated tail is
  // followed by "...", in parentheses when it has more than one shape:
  // "allow <ufw-target>...".
  std::string describe() const;
};

// Everything allowed for one program.
struct CommandPolicy {
  std::vector<CommandPattern> Patterns;
  int MaxStatements = 0;
  bool FlattenArgs = false;
};

// A literal token. An empty word is a defect of the catalogue and aborts.
TokenPattern lit(std::string word);
// A shaped token holding a copy of the shape (sharing its pattern and check).
TokenPattern shp(const ArgShape& shape);

// Compiles a fixed pattern; aborts the process when it does not compile.
std::shared_ptr<const re2::RE2> compilePattern(std::string_view pattern);
// A shape with its pattern compiled once; aborts when it does not compile.
ArgShape makeShape(std::string name, std::string_view pattern, ShapeCheck check = nullptr);

// The checks of the shapes; each takes the whole argument.
// "ufw-target": every piece of the comma list before any "/" that begins with
// a digit is a decimal number from 1 to 65535; other pieces are left to the
// pattern.
bool checkPortList(std::string_view arg);
// "ufw-target" as the shape checks it: not one of ufw's own rule words (in
// any letter case), then checkPortList. The name branch of the pattern admits
// those words, and "ufw allow from any" or "ufw delete allow" would be a rule
// of any reach instead of a target.
bool checkUfwTarget(std::string_view arg);
// "dns-name": no ".." anywhere.
bool checkNoDoubleDot(std::string_view arg);
// "@server": after one leading "@", anything with a ":", any IP address, or
// otherwise a name without "..".
bool checkDigServer(std::string_view arg);
// "ipv4-or-ipv6[/cidr]": an IP address, optionally "/" and a prefix of at most
// 32 bits for IPv4 (IPv4-mapped IPv6 included) or 128 for IPv6.
bool checkAddrPrefix(std::string_view arg);
// "tirn-path": no element is empty, "." or "..", so the path names exactly
// what it spells and cannot climb out of the host's directories.
bool checkNoDotElements(std::string_view arg);

// "chain-name" and "iface-name": does not begin with "-". Both patterns admit
// a leading hyphen, and iptables and resolvectl read such an argument
// anywhere on the line as an option ("iptables -L -Z" zeroes the counters).
bool checkNotOption(std::string_view arg);

// True for a valid IPv4 (dotted decimal) or IPv6 address in text form.
bool isIPAddress(std::string_view text);

// Program names of the catalogue: a lower-case letter, then lower-case
// letters, digits and hyphens. A program given by its bare name must satisfy
// it before the catalogue is consulted.
inline const std::shared_ptr<const re2::RE2> actionNamePattern = compilePattern("^[a-z][a-z0-9-]*$");

// The only directories from which a program may be named by path; such a
// program is then looked up under its bare name. The directory must be spelled
// exactly as listed (no "..", no doubled or trailing "/").
inline const std::set<std::string, std::less<>> trustedBinDirs = {"/bin",      "/sbin",          "/usr/bin",
                                                                  "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"};

// The 27 module-level shapes, in their fixed order.
inline const ArgShape shapeChainName = makeShape("chain-name", R"(^[A-Za-z0-9_-]{1,32}$)", checkNotOption);
inline const ArgShape shapeIptablesTable = makeShape("iptables-table", R"(^(?:filter|nat|mangle|raw|security)$)");
inline const ArgShape shapeUnitName = makeShape("unit-name", R"(^[A-Za-z0-9@][A-Za-z0-9@._:\\-]{0,127}$)");
inline const ArgShape shapeUserName = makeShape("user-name", R"(^[a-z_][a-z0-9_-]{0,31}$)");
inline const ArgShape shapeUserGroup =
    makeShape("user[:group]", R"(^[a-z_][a-z0-9_-]{0,31}(?::[a-z_][a-z0-9_-]{0,31})?$)");
inline const ArgShape shapeOctalMode = makeShape("octal-mode", R"(^[0-7]{3}$)");
inline const ArgShape shapeTirnPath =
    makeShape("tirn-path", R"(^/(?:etc|var/lib|var/log|run)/tirn(?:/[A-Za-z0-9._@+-]+)+$)", checkNoDotElements);
inline const ArgShape shapeContainerRef = makeShape("container-ref", R"(^[A-Za-z0-9][A-Za-z0-9_.:/-]{0,127}$)");
inline const ArgShape shapeUfwTarget = makeShape(
    "ufw-target", R"(^(?:[A-Za-z][A-Za-z0-9._+-]{0,63}|[1-9][0-9]{0,4}(?:,[1-9][0-9]{0,4})*(?:/(?:tcp|udp))?)$)",
    checkUfwTarget);
inline const ArgShape shapeNftFamily = makeShape("nft-family", R"(^(?:inet|ip|ip6|arp|bridge)$)");
inline const ArgShape shapeTirnNftTable = makeShape("tirn-nft-table", R"(^tirn_[a-z0-9_]{1,24}$)");
inline const ArgShape shapeNftName = makeShape("nft-name", R"(^[a-z][a-z0-9_]{0,31}$)");
inline const ArgShape shapeNftSetType =
    makeShape("nft-set-type", R"(^(?:ipv4_addr|ipv6_addr|inet_service|ether_addr)$)");
inline const ArgShape shapeNftSetFlags =
    makeShape("nft-set-flags", R"(^(?:interval|timeout)(?:,(?:interval|timeout))?$)");
inline const ArgShape shapeNftHook = makeShape("nft-hook", R"(^(?:prerouting|input|forward|output|postrouting)$)");
inline const ArgShape shapeNftPriority =
    makeShape("nft-priority", R"(^(?:-?[0-9]{1,4}|raw|mangle|dstnat|filter|security|srcnat|conntrack|first|last)$)");
inline const ArgShape shapeNftPolicy = makeShape("nft-policy", R"(^(?:accept|drop)$)");
inline const ArgShape shapeNftExprToken =
    makeShape("nft-expr-token", R"(^[A-Za-z0-9_.:@/\[\]{}()!<>=&|+,*~][A-Za-z0-9_.:@/\[\]{}()!<>=&|+,*~-]{0,63}$)");
inline const ArgShape shapeNftTimeout = makeShape("nft-timeout", R"(^[1-9][0-9]{0,5}(?:s|m|h|d)$)");
inline const ArgShape shapeIfaceName = makeShape("iface-name", R"(^[A-Za-z0-9_.@-]{1,15}$)", checkNotOption);
inline const ArgShape shapeDNSName =
    makeShape("dns-name", R"(^[A-Za-z0-9_](?:[A-Za-z0-9_.-]{0,251}[A-Za-z0-9_])?\.?$)", checkNoDoubleDot);
inline const ArgShape shapeDNSType =
    makeShape("dns-type", R"(^(?:A|AAAA|CAA|CNAME|DNSKEY|DS|HTTPS|MX|NAPTR|NS|PTR|SOA|SRV|SSHFP|SVCB|TLSA|TXT|ANY)$)");
inline const ArgShape shapeDigServer =
    makeShape("@server", R"(^@(?:[0-9A-Fa-f:.]{2,45}|[A-Za-z0-9_][A-Za-z0-9_.-]{0,251})$)", checkDigServer);
inline const ArgShape shapeDigOption = makeShape(
    "dig-option",
    R"(^\+(?:short|noall|answer|authority|additional|tcp|notcp|dnssec|norecurse|recurse|besteffort|time=[1-9][0-9]?|tries=[1-9][0-9]?)$)");
inline const ArgShape shapeUnboundOption = makeShape("unbound-option", R"(^[a-z][a-z0-9_.:-]{0,63}$)");
inline const ArgShape shapeFail2banJail = makeShape("fail2ban-jail", R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,31}$)");
// An address part of hexadecimal digits, ":" and ".", then optionally "/" and
// optionally a prefix from 0 to 128 without leading zeros.
inline const ArgShape shapeAddr = makeShape(
    "ipv4-or-ipv6[/cidr]", R"(^[0-9A-Fa-f:.]{2,45}(?:/(?:[0-9]|[1-9][0-9]|1[01][0-9]|12[0-8])?)?$)", checkAddrPrefix);

// The module-level shapes in their declared order.
inline constexpr std::array<const ArgShape*, 27> moduleShapes = {
    &shapeChainName,    &shapeIptablesTable, &shapeUnitName,     &shapeUserName,    &shapeUserGroup,
    &shapeOctalMode,    &shapeTirnPath,      &shapeContainerRef, &shapeUfwTarget,   &shapeNftFamily,
    &shapeTirnNftTable, &shapeNftName,       &shapeNftSetType,   &shapeNftSetFlags, &shapeNftHook,
    &shapeNftPriority,  &shapeNftPolicy,     &shapeNftExprToken, &shapeNftTimeout,  &shapeIfaceName,
    &shapeDNSName,      &shapeDNSType,       &shapeDigServer,    &shapeDigOption,   &shapeUnboundOption,
    &shapeFail2banJail, &shapeAddr,
};

// The error of every refused command line; the detail says why.
extern const base::Error ErrCommandNotAllowed;  // "pluginapi: command not allowed"

// True when the pattern allows exactly this argument list.
bool matchesPattern(const CommandPattern& pattern, std::span<const std::string> args);

// One statement of an allowed command line and the pattern that allows it.
struct StatementMatch {
  std::vector<std::string> Args;            // the statement's words, ";" separators excluded
  const CommandPattern* Pattern = nullptr;  // points into the policy that was checked
};

// An allowed argument list.
struct PolicyMatch {
  std::vector<std::string> Args;           // what to run: the words after flattening
  std::vector<StatementMatch> Statements;  // one per statement, in order
};

// Applies the policy to an argument list (flattening and statement rules in
// the file comment). On refusal the error wraps ErrCommandNotAllowed with the
// reason, naming the nearest pattern and the first argument that departs from
// it, after "PROGRAM: " when `program` is given. The result points into
// `policy`, which must outlive it.
base::Result<PolicyMatch> checkPolicy(const CommandPolicy& policy, std::span<const std::string> args,
                                      std::string_view program = {});

// A word as messages show it: as it is when it is a plain word (printable
// characters only, no blank, no quote or backslash), otherwise double-quoted
// and escaped ("" for the empty word), so a word from a command line never
// puts a control or invisible character on the terminal.
std::string displayWord(std::string_view word);

}  // namespace rootpolicy
