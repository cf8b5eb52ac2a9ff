// "tirn-devhost exec -- COMMAND...": one command in a fresh session, its
// output on standard output, its exit status as ours (see exec_output.h
// for how the status travels through the terminal).
#pragma once

#include <string>
#include <vector>

#include "devhost/cli/options.h"

namespace devhost {

// Runs the command of `opts.execArgs` and returns the exit status for the
// process: the command's own; 125 when the devhost could not run it or
// lost it (the server or the plugin refused or failed: the session limit
// still reached after `opts.waitSeconds`, say); 255 when the shell ended
// before it reported the status; 1 or 128 + SIGPIPE when writing the
// output failed; or 128 + the signal after a request to end by signal.
int runExec(const Options& opts);

// `words` as one shell command line, each word quoted where it needs it:
// "printf '%s\n' 'a b' 'it'\''s'". Bytes that a line editor would act on
// (control characters but the line feed, bytes above 0x7f) are written as
// "$(printf '\033')", so the line holds printable ASCII only.
std::string shellJoin(const std::vector<std::string>& words);

}  // namespace devhost
