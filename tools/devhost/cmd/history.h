// "tirn-devhost history [--session ID]": the recorded input of earlier
// sessions, newest first, for a person to read.
#pragma once

#include <string>
#include <string_view>

#include "devhost/cli/options.h"

namespace devhost {

// Prints the history; returns the exit status for the process.
int runHistory(const Options& opts);

// `bytes` with control characters made visible: ^M for carriage return, ^[
// for escape, ^? for delete, \xNN for bytes that are not valid UTF-8 and
// \u{XXXX} for other characters that cannot be printed; printable text,
// non-ASCII included, stays as it is.
std::string visibleInput(std::string_view bytes);

}  // namespace devhost
