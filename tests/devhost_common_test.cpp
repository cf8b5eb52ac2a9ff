// links: tirn_devhost_common
// What the devhost's server and its clients share at the bottom: the
// listener's rest after running out of descriptors, and the deadlines a
// test may shorten.
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "devhost/common/accept_backoff.h"
#include "devhost/common/deadlines.h"

namespace {

using devhost::AcceptBackoff;
using devhost::Deadlines;
using std::chrono::milliseconds;

TEST(AcceptBackoffTest, RestsForItsTimeOnlyAfterRunningOut) {
  const auto t0 = AcceptBackoff::Clock::now();
  for (const int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    AcceptBackoff b;
    EXPECT_FALSE(b.resting(t0));
    b.failed(code, t0);
    EXPECT_TRUE(b.resting(t0)) << code;
    EXPECT_TRUE(b.resting(t0 + AcceptBackoff::kRest - std::chrono::nanoseconds(1))) << code;
    EXPECT_FALSE(b.resting(t0 + AcceptBackoff::kRest)) << code;
  }
  // A connection that failed on its own says nothing of the descriptors.
  for (const int code : {ECONNABORTED, EINTR, EAGAIN, EPROTO, EPERM}) {
    AcceptBackoff b;
    b.failed(code, t0);
    EXPECT_FALSE(b.resting(t0)) << code;
  }
  // Nor does it cut a rest short.
  AcceptBackoff b;
  b.failed(EMFILE, t0);
  b.failed(ECONNABORTED, t0 + milliseconds(1));
  EXPECT_TRUE(b.resting(t0 + milliseconds(1)));
}

TEST(AcceptBackoffTest, TheLastDescriptorsAreSpare) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no descriptor limit";
  const int first = static_cast<int>(lim.rlim_cur) - devhost::kSpareDescriptors;
  EXPECT_FALSE(devhost::amongSpareDescriptors(first - 1));
  EXPECT_TRUE(devhost::amongSpareDescriptors(first));
  EXPECT_TRUE(devhost::amongSpareDescriptors(static_cast<int>(lim.rlim_cur) - 1));
}

TEST(DeadlinesTest, TestSettingsOnlyEverShorten) {
  using Settings = std::vector<std::pair<std::string, std::string>>;
  const Deadlines defaults;
  struct Case {
    Settings settings;
    milliseconds frameLimit;
  } cases[] = {
      {{}, defaults.frameLimit},
      {{{"TIRN_DEVHOST_TEST_FRAME_LIMIT_MS", "300"}}, milliseconds(300)},
      {{{"TIRN_DEVHOST_TEST_FRAME_LIMIT_MS", "60000"}}, defaults.frameLimit},
      {{{"TIRN_DEVHOST_TEST_FRAME_LIMIT_MS", "0"}}, defaults.frameLimit},
      {{{"TIRN_DEVHOST_TEST_FRAME_LIMIT_MS", "-5"}}, defaults.frameLimit},
      {{{"TIRN_DEVHOST_TEST_FRAME_LIMIT_MS", "3s"}}, defaults.frameLimit},
      // The last one given counts, as for every --set.
      {{{"TIRN_DEVHOST_TEST_FRAME_LIMIT_MS", "300"}, {"TIRN_DEVHOST_TEST_FRAME_LIMIT_MS", "x"}}, defaults.frameLimit},
      {{{"TIRN_DEVHOST_TEST_FRAME_LIMIT_MS", "x"}, {"TIRN_DEVHOST_TEST_FRAME_LIMIT_MS", "300"}}, milliseconds(300)},
      {{{"TIRN_TERMINAL_SHELL", "/bin/sh"}}, defaults.frameLimit},
  };
  for (const auto& c : cases) {
    const Deadlines d = Deadlines::fromSettings(c.settings);
    EXPECT_EQ(d.frameLimit, c.frameLimit) << (c.settings.empty() ? "" : c.settings.back().second);
    EXPECT_EQ(d.answerLimit, defaults.answerLimit);
  }
  // Each setting reaches its own deadline.
  const Deadlines d = Deadlines::fromSettings(Settings{{"TIRN_DEVHOST_TEST_ANSWER_LIMIT_MS", "40"},
                                                       {"TIRN_DEVHOST_TEST_DIR_CHECK_MS", "50"},
                                                       {"TIRN_DEVHOST_TEST_LOG_FOLD_MS", "60"}});
  EXPECT_EQ(d.frameLimit, defaults.frameLimit);
  EXPECT_EQ(d.answerLimit, milliseconds(40));
  EXPECT_EQ(d.dirCheckEvery, milliseconds(50));
  EXPECT_EQ(d.logFold, milliseconds(60));
}

TEST(DeadlinesTest, DescribedInWholeSecondsElseMilliseconds) {
  EXPECT_EQ(devhost::describeDeadline(milliseconds(10000)), "10 s");
  EXPECT_EQ(devhost::describeDeadline(milliseconds(300)), "300 ms");
  EXPECT_EQ(devhost::describeDeadline(milliseconds(1500)), "1500 ms");
}

}  // namespace
