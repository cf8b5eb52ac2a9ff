// Threads that share the loop's socket calls of one turn. With many
// clients, those calls are a large part of the loop's time: a send of each
// answer (most of it waking the client's thread) and a recv of each
// request (the figures: bench/results/fanout.md, "The I/O pool and the
// pacing of drips"). They touch one client each, so the loop hands a
// turn's batch of them to these threads and to itself, and goes on once
// all are done: fork and join, nothing runs beside the loop between its
// turns. Each client's connection is used by one thread at a time, and all
// of the loop's own state stays on the loop.
//
// A busy loop hands out batches in quick succession, so a helper that took
// part in one watches for the next a moment before it sleeps: waking a
// sleeping thread costs the loop more than a few of the calls it would take
// over. Sleeping helpers are woken only for a large
// batch, and one that found nothing left to take sleeps at once, so a
// server with little to do runs as if it had no helpers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace devhost {

class IoPool {
 public:
  // Batches smaller than this run on the calling thread alone; from
  // kWakeFrom on, sleeping helpers are woken for them too.
  static constexpr size_t kSpreadFrom = 2;
  static constexpr size_t kWakeFrom = 8;

  // `helpers` threads beside the caller; with none, everything runs inline.
  explicit IoPool(unsigned helpers);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The helpers for `cores` processors: one is the loop's, and beyond
  // three the clients' own threads need the rest.
  static unsigned helpersFor(unsigned cores);
  // The processors this process may run on.
  static unsigned usableCores();

  // Runs each(i) for every i below n, on the helpers and on the caller,
  // and returns once all have run. The rules for `each`: it touches only
  // what item i owns (one client's connection: a client is in a batch
  // once), it blocks on nothing (non-blocking socket calls), and it throws
  // nothing: an exception out of an item ends the process (std::terminate),
  // on whichever thread ran it.
  void forEach(size_t n, const std::function<void(size_t)>& each);

 private:
  using Job = std::function<void(size_t)>;
  void serve();
  bool awaitBatch(uint64_t& seen, bool watch);
  size_t runItems(const Job& each, size_t n) noexcept;

  // The batch on offer: set before batch_ moves on, withdrawn (nullptr)
  // once every item is done and no helper is inside.
  std::atomic<const Job*> job_ = nullptr;
  std::atomic<size_t> size_ = 0;
  std::atomic<size_t> next_ = 0;  // the next item to take
  std::atomic<uint64_t> batch_ = 0;
  std::atomic<unsigned> inside_ = 0;  // helpers working on the batch
  std::atomic<unsigned> asleep_ = 0;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::thread> threads_;
};

}  // namespace devhost
