// Why a connection failed, in English for a person. The SDK's frame errors
// carry the plugin's wording in its own language ("pluginapi: 写帧失败:
// broken pipe"), which has its place in a log but not inside an English
// sentence: this says what the chain holds in words of our own (the
// system error's description, an end of the stream, a deadline), and the
// caller logs the full text where it keeps a log.
#pragma once

#include <string>

#include "base/error.h"

namespace devhost {

// "it closed the connection", "it did not answer in time", "broken pipe",
// ..., else "the connection failed".
std::string connectionFault(const base::Error& err);

}  // namespace devhost
