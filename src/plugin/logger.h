// The process logger: key=value lines on standard error at the level that
// "TIRN_LOG_LEVEL" names ("debug", "info", "warn", "error"; warn otherwise).
#pragma once

#include <string_view>

#include "base/log.h"

namespace plugin {

base::Logger newLogger(std::string_view levelText);

}  // namespace plugin
