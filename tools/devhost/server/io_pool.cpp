#include "devhost/server/io_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>

namespace devhost {

namespace {

// How long a helper watches for the next batch before it sleeps.
constexpr auto kWatch = std::chrono::microseconds(50);

}  // namespace

IoPool::IoPool(unsigned helpers) {
  threads_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { serve(); });
}

IoPool::~IoPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

unsigned IoPool::helpersFor(unsigned cores) { return std::clamp(cores, 1u, 4u) - 1; }

unsigned IoPool::usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// The atomics are sequentially consistent throughout: a helper marks
// itself inside before it looks for the job, the caller withdraws the job
// before it looks whether anyone is inside, so one of them sees the other.
// The same holds for asleep_ against batch_.
void IoPool::forEach(size_t n, const std::function<void(size_t)>& each) {
  if (threads_.empty() || n < kSpreadFrom) {
    for (size_t i = 0; i < n; ++i) each(i);
    return;
  }
  size_ = n;
  next_ = 0;
  job_ = &each;
  ++batch_;
  if (n >= kWakeFrom && asleep_ > 0) {
    { std::lock_guard lock(mu_); }
    wake_.notify_all();
  }
  runItems(each, n);
  job_ = nullptr;
  // Those inside are finishing their last item.
  while (inside_ > 0) std::this_thread::yield();
}

void IoPool::serve() {
  uint64_t seen = 0;
  bool took = false;
  while (awaitBatch(seen, took)) {
    ++inside_;
    const Job* job = job_;
    took = job != nullptr && runItems(*job, size_) > 0;
    --inside_;
  }
}

// Waits until a batch after `seen` is offered (and takes it as seen), or
// the pool stops (false); watches for it a moment first if `watch`.
bool IoPool::awaitBatch(uint64_t& seen, bool watch) {
  auto moved = [&] { return stop_ || batch_ != seen; };
  if (watch) {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    while (!moved() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  if (!moved()) {
    std::unique_lock lock(mu_);
    ++asleep_;
    wake_.wait(lock, moved);
    --asleep_;
  }
  seen = batch_;
  return !stop_;
}

// The number of items it took.
size_t IoPool::runItems(const Job& each, size_t n) noexcept {
  size_t took = 0;
  for (size_t i = next_++; i < n; i = next_++, ++took) each(i);
  return took;
}

}  // namespace devhost
