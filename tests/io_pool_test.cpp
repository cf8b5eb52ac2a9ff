// links: tirn_devhost_server
// The pool that shares a turn's socket calls: every item runs once, on
// some thread, and what the items wrote is the caller's to read once
// forEach returns (ThreadSanitizer runs this too).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "devhost/server/io_pool.h"

namespace {

TEST(IoPoolTest, EveryItemRunsOnceAndIsSeenByTheCaller) {
  devhost::IoPool pool(3);
  for (size_t n : {0, 1, 7, 8, 9, 100, 1000}) {
    for (int batch = 0; batch < 200; ++batch) {
      std::vector<int> runs(n, 0);  // plain ints: a second writer or a missing join is a race
      pool.forEach(n, [&](size_t i) { ++runs[i]; });
      ASSERT_EQ(std::count(runs.begin(), runs.end(), 1), static_cast<std::ptrdiff_t>(n)) << n << " items";
    }
  }
}

TEST(IoPoolTest, HelpersTakePartOnlyInLargeBatches) {
  const auto caller = std::this_thread::get_id();
  auto threadsOf = [](devhost::IoPool& pool, size_t n) {
    std::vector<std::thread::id> by(n);
    pool.forEach(n, [&](size_t i) {
      by[i] = std::this_thread::get_id();
      std::this_thread::yield();  // long enough for a helper to join
    });
    return std::set<std::thread::id>(by.begin(), by.end());
  };
  devhost::IoPool none(0), one(1);
  EXPECT_EQ(threadsOf(none, 500), std::set{caller});
  EXPECT_EQ(threadsOf(one, devhost::IoPool::kSpreadFrom - 1), std::set{caller});
  bool helped = false;
  for (int batch = 0; batch < 1000 && !helped; ++batch) helped = threadsOf(one, 500).size() == 2;
  EXPECT_TRUE(helped) << "no batch of 500 items ran on the helper";
}

}  // namespace
