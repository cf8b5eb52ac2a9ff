// links: tirn_devhost_server
// The size each session gets: its latest active client's, of those that
// show it and told a size; a client that hid or went counts no more.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "devhost/server/sizes.h"

namespace {

using devhost::Sizes;
using namespace std::chrono_literals;

const Sizes::Clock::time_point t0{};

// Two clients on one session, a third on another: the session follows
// whichever of its own was active last, never the other session's.
TEST(Sizes, SessionTakesItsLatestActiveClient) {
  Sizes s;
  s.show(1, "a");
  s.show(2, "a");
  s.show(3, "b");
  ASSERT_TRUE(s.told(1, {80, 24}));
  ASSERT_TRUE(s.told(2, {120, 40}));
  ASSERT_TRUE(s.told(3, {200, 60}));
  s.active(1, t0 + 1s);
  s.active(2, t0 + 2s);
  s.active(3, t0 + 3s);
  EXPECT_EQ(s.of("a"), (Sizes::Size{120, 40}));
  s.active(1, t0 + 4s);
  EXPECT_EQ(s.of("a"), (Sizes::Size{80, 24}));
  EXPECT_EQ(s.of("b"), (Sizes::Size{200, 60}));
  EXPECT_EQ(s.of("c"), std::nullopt);
  EXPECT_EQ(s.of(""), std::nullopt);
}

// A newer client that told no size does not take the session from one
// that did; nor does a hidden or gone one, even when it was active last;
// one that comes back to the session brings the size it had.
TEST(Sizes, OnlyShowingClientsWithASizeCount) {
  Sizes s;
  s.show(1, "a");
  s.show(2, "a");
  s.show(3, "a");
  ASSERT_TRUE(s.told(1, {80, 24}));
  ASSERT_TRUE(s.told(3, {100, 30}));
  s.active(1, t0 + 1s);
  s.active(2, t0 + 5s);
  s.active(3, t0 + 3s);
  EXPECT_EQ(s.of("a"), (Sizes::Size{100, 30}));
  s.show(3, "");  // detached
  EXPECT_EQ(s.of("a"), (Sizes::Size{80, 24}));
  s.show(3, "a");  // back, with the size it had
  EXPECT_EQ(s.of("a"), (Sizes::Size{100, 30}));
  s.forget(3);
  EXPECT_EQ(s.of("a"), (Sizes::Size{80, 24}));
  s.forget(1);
  EXPECT_EQ(s.of("a"), std::nullopt);
}

// A size outside 1..kMax either way is refused and changes nothing.
TEST(Sizes, RefusesSizesOutOfBounds) {
  Sizes s;
  s.show(1, "a");
  ASSERT_TRUE(s.told(1, {80, 24}));
  for (Sizes::Size bad : {Sizes::Size{0, 24}, Sizes::Size{80, 0}, Sizes::Size{-1, 24}, Sizes::Size{Sizes::kMax + 1, 24},
                          Sizes::Size{80, Sizes::kMax + 1}}) {
    EXPECT_FALSE(s.told(1, bad)) << bad.cols << "x" << bad.rows;
    EXPECT_EQ(s.sizeOf(1), (Sizes::Size{80, 24}));
  }
  EXPECT_TRUE(s.told(1, {Sizes::kMax, Sizes::kMax}));
  EXPECT_EQ(s.of("a"), (Sizes::Size{Sizes::kMax, Sizes::kMax}));
}

}  // namespace
