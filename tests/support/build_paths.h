// Where the tests find this build's binaries and the source tree. The paths
// are compiled into build_paths.cpp alone: a test that named them itself
// would compile to a different object in every clone, and a fresh clone
// could then take none of its tests from the compiler cache.
#pragma once

#include <string>

namespace testsupport {

std::string sourceDir();    // the source tree
std::string binaryDir();    // the preset's build directory (tirn-terminal, tirn-devhost)
std::string testDataDir();  // tests/data in the source tree

}  // namespace testsupport
