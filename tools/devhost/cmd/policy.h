// The "policy" subcommand of the development host: asks the privileged
// command catalogue whether one command line would be allowed, so a person
// can try a command before a plugin ever asks the host to run it.
#pragma once

#include <string>
#include <vector>

// Runs "tirn-devhost policy [--] PROGRAM ARGS..." for `words`, the program
// and its arguments as the command line gave them (options.h). Prints the
// verdict on standard output: "allowed: ..." with the pattern (in describe
// form) and note of each statement, exit status 0; or the reason for the
// refusal, exit status 1.
int runPolicyCommand(const std::vector<std::string>& words);
