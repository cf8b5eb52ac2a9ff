// Starting the real tirn-terminal binary through the host side, with a
// private state directory and a chosen environment.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "host/plugin.h"
#include "host/tempdir.h"
#include "support/build_paths.h"
#include "support/test_helpers.h"

namespace testsupport {

inline std::string pluginBinary() { return testsupport::binaryDir() + "/tirn-terminal"; }

// The environment a test plugin starts with: PATH and HOME of the test, a
// private state directory, and the given settings.
std::vector<std::string> baseEnv(const std::string& stateDir, const std::vector<std::string>& extra = {});

// Starts the plugin; fails the test when it cannot.
host::Plugin startPlugin(std::vector<std::string> env, bool setSocketEnv = true);
// Starts the plugin and completes the hello.
host::Plugin startReady(std::vector<std::string> env);

// The decoded result of a successful call; fails the test on an error.
json::Value callOK(host::Plugin& p, const std::string& method, const std::string& params = "");
// The error record of a failed call; fails the test on success.
pluginapi::Error callError(host::Plugin& p, const std::string& method, const std::string& params = "");

// Fields of a JSON value, for brevity in assertions.
std::string str(const json::Value& v, const char* key);
int64_t num(const json::Value& v, const char* key);
bool flag(const json::Value& v, const char* key);

}  // namespace testsupport
