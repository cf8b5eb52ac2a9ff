// The "policy" subcommand of the development host: asks the privileged
// command catalogue whether one command line would be allowed, so a person
// can try a command before a plugin ever asks the host to run it.
#pragma once

// Runs "tirn-devhost policy [--] PROGRAM ARGS...". argv[0] is the subcommand
// name itself, the rest its arguments; a leading "--" is skipped so that
// arguments beginning with "-" reach the program untouched. Prints the verdict
// on standard output: "allowed: ..." with the pattern (in describe form) and
// note of each statement, exit status 0; or the reason for the refusal, exit
// status 1. A missing program prints the usage on standard error, exit 2.
int runPolicyCommand(int argc, char** argv);
