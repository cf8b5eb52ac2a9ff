#include "devhost/cli/report.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/quote.h"

namespace devhost {

void report(std::string_view message) { fmt::print(stderr, "tirn-devhost: {}\n", base::escapeUnprintable(message)); }

}  // namespace devhost
