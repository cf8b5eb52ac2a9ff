// The tables of pens and clusters grow as cells are written and are
// compacted (the entries no cell uses dropped) once they outgrow twice the
// cells, so that a line rewritten in ever new colours stays bounded.
#include "devhost/screen/line.h"

#include <algorithm>

#include "base/strings.h"

namespace devhost::screen {

namespace {

const Pen kPlain{};

constexpr char32_t kGraphics[] = {
    0x00a0, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0x2424, 0x240b,
    0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c,
    0x2524, 0x2534, 0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7,
};

}  // namespace

char32_t graphicsChar(char32_t ascii) { return ascii >= 0x5f && ascii <= 0x7e ? kGraphics[ascii - 0x5f] : ascii; }

const Pen& Line::penAt(uint32_t index) const { return index == 0 || index > pens_.size() ? kPlain : pens_[index - 1]; }

const Pen& Line::pen(int x) const { return penAt(raw(x) >> kPenShift); }

int Line::used() const {
  int end = size();
  while (end > 0 && blank(end - 1)) --end;
  return end;
}

uint32_t Line::intern(const Pen& pen) {
  if (pen.plain()) return 0;
  unpack();
  for (size_t i = 0; i < pens_.size(); ++i)
    if (pens_[i] == pen) return static_cast<uint32_t>(i + 1);
  if (pens_.size() >= kMaxPens || pens_.size() > 2 * cells_.size() + 8) compactPens();
  if (pens_.size() >= kMaxPens) return 0;  // more pens than a line of the widest screen has cells
  pens_.push_back(pen);
  return static_cast<uint32_t>(pens_.size());
}

void Line::compactPens() {
  std::vector<uint32_t> remap(pens_.size() + 1, 0);
  for (const uint32_t c : cells_) remap[std::min<size_t>(c >> kPenShift, pens_.size())] = 1;
  std::vector<Pen> kept;
  for (size_t i = 1; i < remap.size(); ++i) {
    if (remap[i] == 0) continue;
    kept.push_back(pens_[i - 1]);
    remap[i] = static_cast<uint32_t>(kept.size());
  }
  remap[0] = 0;
  for (uint32_t& c : cells_) c = (c & kCharMask) | remap[std::min<size_t>(c >> kPenShift, pens_.size())] << kPenShift;
  pens_ = std::move(kept);
}

void Line::take(std::vector<uint32_t>& spare) {
  if (cells_.capacity() == 0 && !packed_) {
    cells_.swap(spare);
    cells_.clear();
  }
}

void Line::pack(std::vector<uint32_t>& spare) {
  if (packed_ || cells_.empty() || clusters_ || pens_.size() > 255) return;
  uint32_t high = 0;  // any bit of a character beyond ASCII (no branch: the loop vectorizes)
  for (const uint32_t c : cells_) high |= c & kCharMask & ~0x7fu;
  if (high != 0) return;
  const size_t n = cells_.size();
  packedSize_ = static_cast<int>(n);
  packed_ = std::make_unique_for_overwrite<uint16_t[]>(n);
  const uint32_t* from = cells_.data();
  uint16_t* to = packed_.get();
  for (size_t x = 0; x < n; ++x) to[x] = static_cast<uint16_t>((from[x] & 0x7f) | (from[x] >> kPenShift) << 8);
  if (spare.capacity() < cells_.capacity()) spare.swap(cells_);
  std::vector<uint32_t>().swap(cells_);
}

void Line::unpack() {
  if (!packed_) return;
  cells_.resize(static_cast<size_t>(packedSize_));
  for (int x = 0; x < packedSize_; ++x)
    cells_[x] = (packed_[x] & 0xffu) | static_cast<uint32_t>(packed_[x] >> 8) << kPenShift;
  packed_.reset();
  packedSize_ = 0;
}

uint32_t* Line::span(int x, int n) {
  unpack();
  if (x + n > size()) cells_.resize(static_cast<size_t>(x) + static_cast<size_t>(n), 0);
  return cells_.data() + x;
}

void Line::erase(int from, int to, const Pen& pen) {
  unpack();
  from = std::max(from, 0);
  if (from >= to) return;
  const uint32_t p = intern(pen);
  if (p == 0 && to >= size()) {
    if (from < size()) cells_.resize(static_cast<size_t>(from));
    return;
  }
  std::fill_n(span(from, to - from), to - from, p << kPenShift);
}

void Line::insert(int x, int n, int cols, const Pen& pen) {
  unpack();
  n = std::min(n, cols - x);
  if (n <= 0) return;
  if (x >= size()) {
    erase(x, x + n, pen);
    return;
  }
  const uint32_t p = intern(pen) << kPenShift;
  cells_.insert(cells_.begin() + x, static_cast<size_t>(n), p);
  if (size() > cols) cells_.resize(static_cast<size_t>(cols));
}

void Line::remove(int x, int n, int cols, const Pen& pen) {
  unpack();
  n = std::min(n, cols - x);
  if (n <= 0 || (x >= size() && pen.plain())) return;
  if (x < size()) cells_.erase(cells_.begin() + x, cells_.begin() + std::min(size(), x + n));
  if (!pen.plain()) erase(cols - n, cols, pen);
}

void Line::truncate(int cols) {
  unpack();
  if (size() > cols) cells_.resize(static_cast<size_t>(cols));
}

void Line::clear() {
  packed_.reset();
  packedSize_ = 0;
  cells_.clear();
  pens_.clear();
  clusters_.reset();
  wrapped = skipped = false;
}

void Line::release() {
  clear();
  cells_.shrink_to_fit();
  pens_.shrink_to_fit();
}

void Line::addMark(int x, char32_t mark) {
  unpack();
  const uint32_t c = raw(x);
  char32_t base = c & kCharMask;
  if (base == kWideTail) return;
  if (!clusters_) clusters_ = std::make_unique<std::vector<std::u32string>>();
  auto& clusters = *clusters_;
  if (isCluster(base) && base - kClusterBase < clusters.size()) {
    auto& cl = clusters[base - kClusterBase];
    if (cl.size() < kMaxCluster) cl += mark;
    return;
  }
  if (clusters.size() > 2 * cells_.size() + 8) compactClusters();
  if (clusters.size() >= kGraphicsBase - kClusterBase) return;
  clusters.push_back(std::u32string{base == 0 ? U' ' : base, mark});
  span(x, 1)[0] = static_cast<uint32_t>(kClusterBase + clusters.size() - 1) | (c & ~kCharMask);
}

void Line::compactClusters() {
  std::vector<std::u32string> kept;
  for (uint32_t& c : cells_) {
    const char32_t ch = c & kCharMask;
    if (!isCluster(ch)) continue;
    kept.push_back(std::move((*clusters_)[ch - kClusterBase]));
    c = static_cast<uint32_t>(kClusterBase + kept.size() - 1) | (c & ~kCharMask);
  }
  *clusters_ = std::move(kept);
}

std::u32string Line::codes(int x) const {
  const char32_t c = ch(x);
  if (c == kWideTail) return {};
  if (c == 0) return U" ";
  if (isCluster(c)) return clusters_ && c - kClusterBase < clusters_->size() ? (*clusters_)[c - kClusterBase] : U" ";
  return std::u32string(1, c);
}

std::u32string Line::chars(int x) const {
  std::u32string s = codes(x);
  if (!s.empty() && isGraphics(s[0])) s[0] = graphicsChar(s[0] - kGraphicsBase);
  return s;
}

void Line::appendUtf8(std::string& out, int x) const {
  const char32_t c = ch(x);
  if (c < 0x80 && c != 0) {
    out += static_cast<char>(c);
    return;
  }
  for (const char32_t cp : chars(x)) base::appendRune(out, cp);
}

void Line::appendDrawn(std::string& out, int x, bool& graphics) const {
  const char32_t c = ch(x);
  if (c < 0x80 && c != 0 && !graphics) {
    out += static_cast<char>(c);
    return;
  }
  const std::u32string s = codes(x);
  if (s.empty()) return;
  const bool g = isGraphics(s[0]);
  if (g != graphics) out += g ? "\x1b(0" : "\x1b(B";
  graphics = g;
  if (g) out += static_cast<char>(s[0] - kGraphicsBase);
  else base::appendRune(out, s[0]);
  for (size_t i = 1; i < s.size(); ++i) base::appendRune(out, s[i]);
}

bool Line::same(const Line& other) const {
  if (wrapped != other.wrapped) return false;
  const int n = std::max(size(), other.size());
  for (int x = 0; x < n; ++x) {
    const uint32_t a = raw(x), b = other.raw(x);
    if (a == b && !isCluster(a & kCharMask) && pens_.empty() && other.pens_.empty()) continue;
    if (codes(x) != other.codes(x) || pen(x) != other.pen(x)) return false;
    if (tail(x) != other.tail(x)) return false;
  }
  return true;
}

}  // namespace devhost::screen
