// What tests of every kind need beside their fixtures: a file's bytes, and
// waiting for an outcome by polling it with a bound, never by sleeping for
// a guessed time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// The whole file, or what could be read of it (empty when it cannot be
// opened).
std::string readFile(const std::string& path);

// Polls `cond` every few milliseconds until it holds or `limit` passes;
// returns whether it held, asking once more at the end.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace testsupport
