// The catalogue of privileged commands: for each of the 13 programs a plugin
// may have the host run as root, the argument lists it allows (the model and
// the matching rules are in rootpolicy.h), the allowlist of program names, and
// the entry point that answers whether one command line is allowed.
//
// commandPolicies and commandAllowlist are inline variables defined after the
// include of rootpolicy.h, so their static initialisation always follows the
// shapes' and they exist, complete and immutable, before main() runs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "rootpolicy/rootpolicy.h"

namespace rootpolicy {

// The nft policy's 43 patterns in order: the 15 fixed ones (which build the
// shapes "nft-set-open", "nft-set-close" and "nft-timeout-kw" anew for each
// pattern that uses them), then "add rule <family> <table> <chain>" followed
// by 1 to 28 expression tokens.
std::vector<CommandPattern> nftPatterns();

// Builds the catalogue: 13 programs, 120 patterns, written in catalogue order.
std::unordered_map<std::string, CommandPolicy> buildCommandPolicies();

inline const std::unordered_map<std::string, CommandPolicy> commandPolicies = buildCommandPolicies();

// The set of the catalogue's program names, built from the finished catalogue.
std::unordered_set<std::string> derivedCommandAllowlist();

inline const std::unordered_set<std::string> commandAllowlist = derivedCommandAllowlist();

// An allowed command line.
struct CommandMatch {
  std::string Program;  // the bare program name it was allowed under
  PolicyMatch Match;    // the argument list to run and the allowing patterns
};

// Answers whether `program` with `args` is allowed. The program is a bare name
// that satisfies actionNamePattern, or a path whose directory is one of
// trustedBinDirs exactly as spelled there, in which case it is judged under its
// bare name; either way the name must be in commandAllowlist. The arguments
// then go through checkPolicy with that program's policy. A refusal wraps
// ErrCommandNotAllowed with the reason.
base::Result<CommandMatch> checkCommand(std::string_view program, std::span<const std::string> args);

}  // namespace rootpolicy
