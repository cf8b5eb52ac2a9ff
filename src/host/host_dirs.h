// The private directories of running hosts ("/tmp/tirn-host-XXXXXX": the
// socket the plugin dials and its captured output), and those that hosts
// which crashed left behind.
//
// A host holds an exclusive flock on "host.lock" in its directory for as
// long as it runs, and the kernel lets it go with the process however
// that ends. So a directory of this user whose lock nobody holds belongs
// to a host that is gone, and the next host to start removes it. The lock
// file is made under another name and renamed to "host.lock" once locked,
// so that a sweep never finds it free while its host lives; a directory
// without one (being made, or left by a host older than the lock) is left
// alone.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace host {

inline constexpr std::string_view kHostDirPrefix = "tirn-host-";

// Takes the lock of the new host directory `dir`; holding the descriptor
// holds the lock.
base::Result<base::UniqueFd> lockHostDir(const std::string& dir);

// Removes this user's host directories in `parent` whose host is gone;
// how many it removed. Failures are skipped: the next start tries again.
size_t sweepStaleHostDirs(const std::string& parent = "/tmp");

}  // namespace host
