// A session's output as the server keeps it for its clients: the newest
// bytes of the stream, at most a bound, by stream position (the plugin's
// cursor). The server's one reader of the session appends every byte once,
// in order; every client reads from here at its own cursor, so two
// terminals on one busy session never race each other through the
// plugin's small replay window.
//
// The storage grows with what it holds (an idle session costs little) up
// to the bound, then wraps: the oldest bytes make room for the newest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devhost {

class OutputRing {
 public:
  OutputRing() = default;
  // `bound`: the most bytes kept.
  explicit OutputRing(size_t bound) : bound_(bound) {}

  // Keeps nothing and goes on at stream position `position`: for a session
  // met late, whose earlier output the server never saw.
  void restartAt(uint64_t position) {
    start_ = position;
    size_ = 0;
    head_ = 0;
  }
  // Appends `bytes`, the output that follows end(); the oldest go beyond
  // the bound.
  void append(std::string_view bytes);
  // Keeps at most `bytes` (the total bound of all sessions asks it back).
  void shrinkTo(size_t bytes);
  // Keeps the newest `bytes` at most, and no more storage than they need;
  // the bound stays, so the storage grows again with new output.
  void keepNewest(size_t bytes);

  // Up to `max` bytes from stream position `from` (oldest() <= from <= end()).
  std::string read(uint64_t from, size_t max) const;

  uint64_t oldest() const { return start_; }
  uint64_t end() const { return start_ + size_; }
  size_t size() const { return size_; }
  // The storage it holds, for the total bound.
  size_t capacity() const { return buf_.size(); }
  size_t bound() const { return bound_; }

 private:
  void grow(size_t needed);
  void drop(size_t n);

  std::vector<char> buf_;
  size_t head_ = 0;  // index of the oldest byte in buf_
  size_t size_ = 0;
  uint64_t start_ = 0;  // its stream position
  size_t bound_ = 0;
};

}  // namespace devhost
