// A tab's own thread for its calls to the server. The console's asio thread
// never waits for the server: a tab's bridge hands each round of blocking
// calls (its client's and its follower's) to its TabCalls, which runs it on
// the tab's thread and then posts what follows back to the asio thread. One
// round at a time per tab, so the tab's calls keep their order and its
// client needs no lock; a slow answer holds up its own tab and no other.
//
// Ownership: the thread shares a Line with its TabCalls and refers to
// nothing else, so whatever a round touches must outlive the round (the
// bridge keeps itself alive in the round's `done`). An exception that
// escapes a round is caught on the thread and handed to `done` as text.
//
// Ending: a call may wait on the server for up to its time-out, so abort()
// shuts down the connection it waits on (watch()) and the call fails at
// once. The console stops every tab's thread (TabThreads::stopAll) when its
// asio loop has ended and before its io_context goes, so that no thread
// posts to an io_context being destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace devhost {

class TabThreads;

class TabCalls {
 public:
  // A thread of its own, registered with `threads`; its rounds' `done`
  // run on `io`.
  TabCalls(boost::asio::any_io_executor io, TabThreads& threads);
  // stop()
  ~TabCalls();
  TabCalls(const TabCalls&) = delete;
  TabCalls& operator=(const TabCalls&) = delete;

  // Runs `work` on the tab's thread, then `done` on the asio thread with
  // the text of an exception `work` threw (empty when none did). From the
  // asio thread, only while !busy(); after stop() it does nothing.
  void run(std::function<void()> work, std::function<void(const std::string& thrown)> done);
  // A round is on its way: from run() until its `done` has begun.
  bool busy() const { return busy_; }

  // The connection the calls wait on (a duplicate is kept, so the number
  // stays valid whatever the client does with its own); -1 for none.
  void watch(int fd);
  // Ends the call in progress at once: its connection is shut down.
  void abort();
  // Aborts, lets the thread end and waits for it.
  void stop();

  struct Line;  // shared with the thread (tab_calls.cpp)

 private:
  std::shared_ptr<Line> line_;
  bool busy_ = false;
};

// Every tab thread of one console.
class TabThreads {
 public:
  void add(const std::shared_ptr<TabCalls::Line>& line);
  // Stops every thread still running and waits for them.
  void stopAll();

 private:
  base::Mutex mu_;
  std::vector<std::weak_ptr<TabCalls::Line>> lines_ GUARDED_BY(mu_);
};

}  // namespace devhost
