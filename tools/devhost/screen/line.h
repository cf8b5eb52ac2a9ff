// One line of cells, as compact as a session's scrollback needs: a cell is
// 32 bits, its character in the low 21 and its pen's index in the line's
// own table of pens in the high 11 (0 is the plain pen, which takes no
// room), and a line holds cells only up to the last one written, so the
// rest of a short line costs nothing. A character with marks on it (a
// combining accent, a joiner, a variation selector) is kept in the line's
// table of clusters and its cell points there.
//
// The right half of a wide character is a cell of its own, kWideTail, so
// that columns and cells stay one to one. The line keeps no invariant about
// halves: the terminal (state.h) never leaves one half without the other.
//
// A line of scrollback in ASCII and at most 255 pens is packed: 16 bits a
// cell, the character in the low byte and the pen's index in the high one.
// Reading is the same either way; whatever changes a packed line unpacks
// it first.
//
// `wrapped` says the line goes on in the next one: its text reached the
// right margin and the next character went on below, so a resize reflows
// the two as one. `skipped` says what went on below was a wide character
// that did not fit in the last column, which it left as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devhost/screen/pen.h"

namespace devhost::screen {

constexpr char32_t kWideTail = 0x1FFFFF;
constexpr char32_t kClusterBase = 0x110000;  // and up: an index into the line's clusters
// A character printed in the DEC special graphics set, kept as the ASCII
// byte it was printed as (plus this), so that a redraw prints it the same
// way (as tmux keeps every character printed in that set, not only the
// line drawing ones).
constexpr char32_t kGraphicsBase = 0x1FFF00;
constexpr char32_t kJoiner = 0x200D;  // ZWJ: what follows joins this cell
constexpr size_t kMaxCluster = 8;     // code points in one cell, the base included
constexpr int kPenShift = 21;
constexpr uint32_t kCharMask = (1u << kPenShift) - 1;
constexpr uint32_t kMaxPens = (1u << (32 - kPenShift)) - 1;

// Line drawing: the character a byte printed in the DEC special graphics
// set shows (0x5f-0x7e are the line drawing ones; the rest show as ASCII).
char32_t graphicsChar(char32_t ascii);
inline bool isGraphics(char32_t c) { return c >= kGraphicsBase + 0x20 && c <= kGraphicsBase + 0x7e; }
inline bool isCluster(char32_t c) { return c >= kClusterBase && c < kGraphicsBase; }

class Line {
 public:
  bool wrapped = false;
  bool skipped = false;

  int size() const { return packed_ ? packedSize_ : static_cast<int>(cells_.size()); }
  uint32_t raw(int x) const {
    if (packed_) {
      if (x >= packedSize_) return 0;
      const uint16_t v = packed_[x];
      return (v & 0xffu) | static_cast<uint32_t>(v >> 8) << kPenShift;
    }
    return std::cmp_less(x, cells_.size()) ? cells_[x] : 0;
  }
  char32_t ch(int x) const { return raw(x) & kCharMask; }
  bool tail(int x) const { return ch(x) == kWideTail; }
  bool head(int x) const { return ch(x + 1) == kWideTail; }
  const Pen& pen(int x) const;
  const Pen& penAt(uint32_t index) const;
  // Blank: no character (or a space) in the plain pen.
  bool blank(int x) const {
    const uint32_t c = raw(x);
    return c == 0 || c == ' ';
  }
  // One past the last cell that is not blank.
  int used() const;

  // The cell index of `pen` in this line, added to the table when new.
  uint32_t intern(const Pen& pen);
  // Cells [x, x + n), grown to that size with blanks, for the caller to
  // set; `pen` from intern().
  uint32_t* span(int x, int n);
  void set(int x, char32_t c, uint32_t pen) { span(x, 1)[0] = c | pen << kPenShift; }

  // Cells [from, to) blank in `pen` (an erased pen); to may pass the end.
  void erase(int from, int to, const Pen& pen);
  // Inserts n blank cells at x, the line held to `cols` cells.
  void insert(int x, int n, int cols, const Pen& pen);
  // Deletes n cells at x, blanks coming in at the right margin.
  void remove(int x, int n, int cols, const Pen& pen);
  // The line cut to `cols` cells.
  void truncate(int cols);
  // Everything gone, the capacity kept for the next use.
  void clear();
  // Memory given back too.
  void release();
  // Packed, when it can be: for a line that will not change for long. The
  // cells' storage it gave up goes to `spare`, and take() gives a line a
  // spare's storage back, so a scrolling screen allocates nothing.
  void pack(std::vector<uint32_t>& spare);
  void take(std::vector<uint32_t>& spare);

  // A mark (width 0) on the character in cell x.
  void addMark(int x, char32_t mark);
  // The code points of cell x: none for a tail, a space for an empty cell;
  // codes() with line drawing as it was printed, chars() as it shows.
  std::u32string codes(int x) const;
  std::u32string chars(int x) const;
  void appendUtf8(std::string& out, int x) const;
  // The bytes that print cell x again: line drawing in the DEC set, which
  // `graphics` says is selected (and is left selected or not).
  void appendDrawn(std::string& out, int x, bool& graphics) const;

  // Same cells (characters with their marks, pens by value) and the same
  // wrap, blanks past either's end counting as such.
  bool same(const Line& other) const;

 private:
  void compactPens();
  void compactClusters();
  void unpack();

  std::vector<uint32_t> cells_;
  std::vector<Pen> pens_;  // index i + 1
  std::unique_ptr<std::vector<std::u32string>> clusters_;
  std::unique_ptr<uint16_t[]> packed_;
  int packedSize_ = 0;
};

}  // namespace devhost::screen
