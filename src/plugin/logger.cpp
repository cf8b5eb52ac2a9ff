#include "plugin/logger.h"

#include <map>
#include <string>

#include "base/strings.h"

namespace plugin {
namespace {

const std::map<std::string, base::Level, std::less<>> kLevels = {{"debug", base::Level::Debug},
                                                                 {"info", base::Level::Info},
                                                                 {"warn", base::Level::Warn},
                                                                 {"error", base::Level::Error}};

}  // namespace

base::Logger newLogger(std::string_view levelText) {
  const auto it = kLevels.find(base::toLower(base::trimSpace(levelText)));
  return base::Logger(it == kLevels.end() ? base::Level::Warn : it->second);
}

}  // namespace plugin
