// links: tirn_devhost_server
// The server's log with repeated lines folded.
#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "devhost/server/log_repeats.h"

namespace {

using namespace devhost;

// The same line within a second is counted and written once with the
// count; another line, or the second's end, writes it.
TEST(LogRepeatsTest, RepeatsWithinASecondAreCounted) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  base::UniqueFd r(fds[0]), w(fds[1]);
  auto now = std::chrono::steady_clock::now();
  {
    LogRepeats log(base::Level::Info, w.get(), [&] { return now; });
    for (int i = 0; i < 20000; ++i) log.warn("accept failed", {{"error", "too many open files"}});
    log.flush();  // the second is not over: nothing yet
    now += std::chrono::milliseconds(1001);
    log.flush();
    log.warn("accept failed", {{"error", "too many open files"}});
    log.warn("accept failed", {{"error", "too many open files"}});
    log.info("other");
    log.info("last");
    log.info("last");
    for (const char* pid : {"7", "8", "9"}) log.warn("refused", {{"uid", "0"}}, {{"pid", pid}});
  }
  char buf[4096];
  const ssize_t n = ::read(r.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::vector<std::string> msgs;
  std::istringstream lines(std::string(buf, static_cast<size_t>(n)));
  for (std::string l; std::getline(lines, l);) msgs.push_back(l.substr(l.find(" level=")));
  const std::vector<std::string> want = {
      " level=WARN msg=\"accept failed\" error=\"too many open files\"",
      " level=WARN msg=\"accept failed (repeated 19,999 times)\" error=\"too many open files\"",
      " level=WARN msg=\"accept failed\" error=\"too many open files\"",
      " level=WARN msg=\"accept failed (repeated 1 time)\" error=\"too many open files\"",
      " level=INFO msg=other",
      " level=INFO msg=last",
      " level=INFO msg=\"last (repeated 1 time)\"",
      " level=WARN msg=refused uid=0 pid=7",
      " level=WARN msg=\"refused (repeated 2 times)\" uid=0",
  };
  EXPECT_EQ(msgs, want);
  EXPECT_EQ(groupThousands(0), "0");
  EXPECT_EQ(groupThousands(999), "999");
  EXPECT_EQ(groupThousands(1000), "1,000");
  EXPECT_EQ(groupThousands(1234567), "1,234,567");
}

// A test's shorter window ends the count as the second does: with the
// default one the last line would still be counted.
TEST(LogRepeatsTest, AShorterWindowEndsTheCountSooner) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  base::UniqueFd r(fds[0]), w(fds[1]);
  auto now = std::chrono::steady_clock::now();
  {
    LogRepeats log(
        base::Level::Info, w.get(), [&] { return now; }, std::chrono::milliseconds(50));
    log.info("again");
    log.info("again");
    now += std::chrono::milliseconds(50);
    log.flush();
    log.info("again");
  }
  char buf[4096];
  const ssize_t n = ::read(r.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::vector<std::string> msgs;
  std::istringstream lines(std::string(buf, static_cast<size_t>(n)));
  for (std::string l; std::getline(lines, l);) msgs.push_back(l.substr(l.find(" msg=")));
  const std::vector<std::string> want = {" msg=again", " msg=\"again (repeated 1 time)\"", " msg=again"};
  EXPECT_EQ(msgs, want);
}

}  // namespace
