// tirn-devhost: the development host. A small dispatcher: each subcommand
// lives in its own file and gets the arguments from its own name on.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "base/quote.h"
#include "policy.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: tirn-devhost SUBCOMMAND ...\nsubcommands: policy\n");
    return 2;
  }
  const std::string_view sub = argv[1];
  if (sub == "policy") return runPolicyCommand(argc - 1, argv + 1);
  fmt::print(stderr, "tirn-devhost: unknown subcommand {}\n", base::quote(sub));
  return 2;
}
