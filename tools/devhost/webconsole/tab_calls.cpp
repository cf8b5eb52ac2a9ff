#include "devhost/webconsole/tab_calls.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/fs.h"

namespace devhost {

namespace asio = boost::asio;

struct TabCalls::Line {
  struct Round {
    std::function<void()> work;
    std::function<void()> done;  // posted to io after the work
  };

  explicit Line(asio::any_io_executor e) : io(std::move(e)) {}

  void serve() {
    for (;;) {
      Round r;
      {
        base::MutexLock l(mu);
        while (!stopped && !next.work) cv.wait(l);
        if (stopped) return;
        r = std::exchange(next, {});
      }
      r.work();
      asio::post(io, std::move(r.done));
    }
  }

  void abort() {
    const base::MutexLock l(mu);
    if (watched) ::shutdown(watched.get(), SHUT_RDWR);
  }

  void stop() {
    std::thread t;
    Round left;
    {
      const base::MutexLock l(mu);
      stopped = true;
      if (watched) ::shutdown(watched.get(), SHUT_RDWR);
      t = std::move(thread);
      left = std::exchange(next, {});
    }
    cv.notifyAll();
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
    // A round that never ran holds its bridge in its `done`: let it go here,
    // outside the lock, as the bridge may end with it.
    left = {};
  }

  asio::any_io_executor io;
  base::Mutex mu;
  base::CondVar cv;
  Round next GUARDED_BY(mu);  // empty when there is none
  bool stopped GUARDED_BY(mu) = false;
  base::UniqueFd watched GUARDED_BY(mu);
  std::thread thread GUARDED_BY(mu);
};

TabCalls::TabCalls(asio::any_io_executor io, TabThreads& threads) : line_(std::make_shared<Line>(std::move(io))) {
  {
    const base::MutexLock l(line_->mu);
    line_->thread = std::thread([line = line_] { line->serve(); });
  }
  threads.add(line_);
}

TabCalls::~TabCalls() { stop(); }

void TabCalls::run(std::function<void()> work, std::function<void(const std::string&)> done) {
  const base::MutexLock l(line_->mu);
  if (line_->stopped) return;
  busy_ = true;
  // Written on the tab's thread, read on the asio thread after the post.
  auto thrown = std::make_shared<std::string>();
  line_->next = Line::Round{[work = std::move(work), thrown] {
                              try {
                                work();
                              } catch (const std::exception& e) {
                                *thrown = e.what();
                              } catch (...) {
                                *thrown = "an exception that is no std::exception";
                              }
                            },
                            // `done` holds the bridge, and with it this TabCalls.
                            [this, done = std::move(done), thrown] {
                              busy_ = false;
                              done(*thrown);
                            }};
  line_->cv.notifyOne();
}

void TabCalls::watch(int fd) {
  base::UniqueFd copy(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
  const base::MutexLock l(line_->mu);
  line_->watched = std::move(copy);
}

void TabCalls::abort() { line_->abort(); }

void TabCalls::stop() { line_->stop(); }

void TabThreads::add(const std::shared_ptr<TabCalls::Line>& line) {
  const base::MutexLock l(mu_);
  std::erase_if(lines_, [](const auto& w) { return w.expired(); });
  lines_.push_back(line);
}

void TabThreads::stopAll() {
  std::vector<std::shared_ptr<TabCalls::Line>> live;
  {
    const base::MutexLock l(mu_);
    for (const auto& w : lines_)
      if (auto line = w.lock()) live.push_back(std::move(line));
    lines_.clear();
  }
  for (const auto& line : live) line->stop();
}

}  // namespace devhost
