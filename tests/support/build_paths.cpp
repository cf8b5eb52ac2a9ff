#include "support/build_paths.h"

namespace testsupport {

std::string sourceDir() { return TIRN_SOURCE_DIR; }
std::string binaryDir() { return TIRN_BINARY_DIR; }
std::string testDataDir() { return TIRN_SOURCE_DIR "/tests/data"; }

}  // namespace testsupport
