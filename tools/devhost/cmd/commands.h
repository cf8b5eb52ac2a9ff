// The subcommands of tirn-devhost (cli/options.h: Subcommand), in the order
// the help lists them.
#pragma once

#include <span>

#include "devhost/cli/options.h"

namespace devhost {

std::span<const Subcommand> subcommands();

}  // namespace devhost
