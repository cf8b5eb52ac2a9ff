// Reading the test settings of the server's deadlines (deadlines.h).
#include "devhost/common/deadlines.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace devhost {
namespace {

// The milliseconds `value` names when they are shorter than `def`, else `def`.
std::chrono::milliseconds shortened(std::chrono::milliseconds def, const std::string& value) {
  const auto ms = base::parseInt64(value);
  return ms && *ms > 0 && *ms < def.count() ? std::chrono::milliseconds(*ms) : def;
}

}  // namespace

Deadlines Deadlines::fromSettings(std::span<const std::pair<std::string, std::string>> settings) {
  const Deadlines defaults;
  Deadlines d;
  for (const auto& [name, value] : settings) {
    if (name == kFrameLimitSetting) d.frameLimit = shortened(defaults.frameLimit, value);
    else if (name == kAnswerLimitSetting) d.answerLimit = shortened(defaults.answerLimit, value);
    else if (name == kDirCheckSetting) d.dirCheckEvery = shortened(defaults.dirCheckEvery, value);
    else if (name == kLogFoldSetting) d.logFold = shortened(defaults.logFold, value);
  }
  return d;
}

std::string describeDeadline(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace devhost
