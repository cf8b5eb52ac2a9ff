// How long a polling loop waits before it asks the plugin for output again.
//
// The plugin never pushes output: the host has to ask. Asking at once again
// while output flows keeps a busy session fast; doubling the wait from 2 ms
// up to 100 ms while nothing comes makes an idle session cost about ten
// small requests a second. A key press or a resize restarts at the short
// end, so the echo of a typed key shows within a few milliseconds.
#pragma once

#include <algorithm>

namespace devhost {

class Pacer {
 public:
  static constexpr int kShortestMs = 2;
  static constexpr int kLongestMs = 100;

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
