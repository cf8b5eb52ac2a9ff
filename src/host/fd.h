// The host side keeps its descriptors in the project's owned descriptor.
#pragma once

#include "base/fs.h"

namespace host {

using base::UniqueFd;

}  // namespace host
