// How long a polling loop waits before it asks the plugin for output again.
//
// The plugin never pushes output: the host has to ask. Asking at once again
// while output flows keeps a busy session fast; doubling the wait from 2 ms
// up to 100 ms while nothing comes makes an idle session cost about ten
// small requests a second. A key press or a resize asks at once, so the
// echo of a typed key shows within a few milliseconds.
//
// Output that comes in drips (an echo, a prompt, a line: less than
// kFlowBytes) has nothing behind it yet when its answer arrives, so the
// next round waits the shortest time rather than asking at once for
// nothing; with many terminals following busy sessions those empty reads
// were a large share of all requests (bench/results/fanout.md).
#pragma once

#include <algorithm>
#include <cstddef>

namespace devhost {

class Pacer {
 public:
  static constexpr int kShortestMs = 2;
  static constexpr int kLongestMs = 100;
  static constexpr size_t kFlowBytes = 1024;

  // A round is over: `acted` (input went, a resize) or `output` bytes came.
  // Returns how long to wait before the next one.
  int after(bool acted, size_t output) {
    if (acted || output >= kFlowBytes) busy();
    else if (output > 0) waitMs_ = kShortestMs;
    else idle();
    return waitMs_;
  }

  // The round moved data: the next one follows at once.
  void busy() { waitMs_ = 0; }
  // The round found nothing: returns how long to wait before the next one.
  int idle() {
    waitMs_ = waitMs_ == 0 ? kShortestMs : std::min(waitMs_ * 2, kLongestMs);
    return waitMs_;
  }
  // The wait the next round will use without further news.
  int current() const { return waitMs_; }

 private:
  int waitMs_ = 0;
};

}  // namespace devhost
