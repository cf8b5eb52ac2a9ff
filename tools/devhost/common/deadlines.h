// The server's deadlines, read once at start-up.
//
// Each deadline has its default, the one every real server keeps. A test
// that would otherwise wait one out (a client that never completes its
// frame, a plugin that never answers) shortens it through a --set setting
// named in kDeadlineSettings, in milliseconds. The settings exist for tests
// only: a value can only shorten its deadline, and one that is not a
// positive number, or is above the default, leaves the default.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devhost {

struct Deadlines {
  using Ms = std::chrono::milliseconds;
  // The time a frame has to complete once it has begun.
  Ms frameLimit{10000};
  // A request the plugin has not answered by then means a hung plugin.
  Ms answerLimit{30000};
  // How often the server looks whether its directory is still there.
  Ms dirCheckEvery{1000};
  // How long a repeated log line is only counted (log_repeats.h).
  Ms logFold{1000};

  // The defaults, shortened by the test settings among `settings` (the
  // last one of a name counts).
  static Deadlines fromSettings(std::span<const std::pair<std::string, std::string>> settings);
};

// The --set names of the deadlines above, for tests only.
inline constexpr std::string_view kFrameLimitSetting = "TIRN_DEVHOST_TEST_FRAME_LIMIT_MS";
inline constexpr std::string_view kAnswerLimitSetting = "TIRN_DEVHOST_TEST_ANSWER_LIMIT_MS";
inline constexpr std::string_view kDirCheckSetting = "TIRN_DEVHOST_TEST_DIR_CHECK_MS";
inline constexpr std::string_view kLogFoldSetting = "TIRN_DEVHOST_TEST_LOG_FOLD_MS";
inline constexpr std::string_view kDeadlineSettings[] = {kFrameLimitSetting, kAnswerLimitSetting, kDirCheckSetting,
                                                         kLogFoldSetting};

// A deadline as a log line gives it: "10 s" for whole seconds, else "250 ms".
std::string describeDeadline(std::chrono::milliseconds d);

}  // namespace devhost
