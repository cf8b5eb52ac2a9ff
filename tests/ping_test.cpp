// links: tirn_plugin
// The ping figures follow the process as it changes: threads come and go,
// resident memory grows, with the /proc files read again each time.
#include "plugin/ping.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_helpers.h"

namespace {

TEST(Ping, FiguresFollowTheProcess) {
  const int64_t before = plugin::liveThreads();
  EXPECT_GE(before, 1);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop) std::this_thread::yield();
  });
  EXPECT_EQ(plugin::liveThreads(), before + 1);
  stop = true;
  t.join();
  // join returns when the kernel wakes it at the thread's exit; /proc
  // counts the thread out of the process a moment later.
  EXPECT_TRUE(testsupport::eventually([&] { return plugin::liveThreads() == before; })) << plugin::liveThreads();

  const int64_t rss = plugin::rssKB();
  EXPECT_GT(rss, 0);
  std::vector<char> touched(64 << 20);
  std::memset(touched.data(), 1, touched.size());
  EXPECT_GE(plugin::rssKB(), rss + int64_t{60} * 1024);

  auto r = plugin::pingResult(base::now());
  EXPECT_EQ(r.Status, "ready");
  EXPECT_EQ(r.UptimeS, 0);
  EXPECT_EQ(json::encode(r).rfind(R"({"status":"ready","uptime_s":0,"goroutines":)", 0), 0u);
}

}  // namespace
