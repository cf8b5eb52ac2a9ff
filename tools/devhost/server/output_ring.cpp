#include "devhost/server/output_ring.h"

#include <algorithm>
#include <cstring>

namespace devhost {

namespace {

// The first storage of a session that has output, doubled as it fills.
constexpr size_t kFirstCapacity = 16384;

}  // namespace

void OutputRing::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bound_ == 0) {
    start_ += bytes.size();
    return;
  }
  if (bytes.size() >= bound_) {
    // Only its newest bound_ bytes stay.
    const size_t skip = bytes.size() - bound_;
    start_ = end() + skip;
    size_ = 0;
    head_ = 0;
    bytes.remove_prefix(skip);
  }
  grow(std::min(bound_, size_ + bytes.size()));
  if (size_ + bytes.size() > buf_.size()) drop(size_ + bytes.size() - buf_.size());
  const size_t cap = buf_.size();
  size_t at = (head_ + size_) % cap;
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), cap - at);
    std::memcpy(buf_.data() + at, bytes.data(), n);
    bytes.remove_prefix(n);
    size_ += n;
    at = (at + n) % cap;
  }
}

// The storage doubles until it holds `needed` bytes, the bytes laid out
// from index 0 again.
void OutputRing::grow(size_t needed) {
  if (needed <= buf_.size()) return;
  size_t cap = std::max(buf_.size(), kFirstCapacity);
  while (cap < needed) cap *= 2;
  cap = std::min(cap, bound_);
  std::vector<char> next(cap);
  const std::string all = read(start_, size_);
  std::memcpy(next.data(), all.data(), all.size());
  buf_ = std::move(next);
  head_ = 0;
}

void OutputRing::drop(size_t n) {
  n = std::min(n, size_);
  head_ = buf_.empty() ? 0 : (head_ + n) % buf_.size();
  size_ -= n;
  start_ += n;
}

void OutputRing::shrinkTo(size_t bytes) {
  if (size_ > bytes) drop(size_ - bytes);
  if (buf_.size() <= bytes) return;
  // The storage follows, so that the memory goes back.
  bound_ = std::min(bound_, std::max(bytes, kFirstCapacity));
  const std::string kept = read(start_, size_);
  std::vector<char> next(std::min(bound_, std::max(kept.size(), kFirstCapacity)));
  std::memcpy(next.data(), kept.data(), kept.size());
  buf_ = std::move(next);
  head_ = 0;
}

void OutputRing::keepNewest(size_t bytes) {
  if (size_ > bytes) drop(size_ - bytes);
  const size_t fits = std::min(bound_, std::max(size_, kFirstCapacity));
  if (buf_.size() <= fits) return;
  const std::string kept = read(start_, size_);
  std::vector<char> next(fits);
  std::memcpy(next.data(), kept.data(), kept.size());
  buf_ = std::move(next);
  head_ = 0;
}

std::string OutputRing::read(uint64_t from, size_t max) const {
  if (from < start_ || from >= end()) return {};
  const size_t offset = static_cast<size_t>(from - start_);
  const size_t n = std::min(max, size_ - offset);
  std::string out(n, '\0');
  const size_t cap = buf_.size();
  const size_t at = (head_ + offset) % cap;
  const size_t first = std::min(n, cap - at);
  std::memcpy(out.data(), buf_.data() + at, first);
  std::memcpy(out.data() + first, buf_.data(), n - first);
  return out;
}

}  // namespace devhost
