// A bare pseudo-terminal, the physical limit the plugin is compared with:
// a master opened straight from /dev/ptmx and a program started on its
// slave, with nothing in between.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "e2e/child.h"

namespace e2e {

struct RawPty {
  base::UniqueFd master;  // blocking, close-on-exec
  Child child;
};

// Opens a master with an 80x24 window and starts `argv` on its slave as the
// session leader with the slave as its controlling terminal. The harness
// keeps no slave descriptor, so the master reads EIO once the program and
// everything it started have closed the slave.
base::Result<RawPty> startOnRawPty(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace e2e
