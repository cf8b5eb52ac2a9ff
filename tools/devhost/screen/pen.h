// The pen: what a cell looks like besides its character. Attributes are
// bits, the underline has a style of its own, and three colours (text,
// background, underline) are each the default, one of the 256 palette
// entries (the 16 classic ones first) or a true colour.
//
// applySgr() changes a pen by an SGR's parameters (both the semicolon form
// of 38/48/58 and the colon form with sub-parameters); appendSgr() writes
// the one SGR that sets a pen on a terminal whose pen is plain, so that
// applying what it wrote to a plain pen gives the same pen back.
#pragma once

#include <cstdint>
#include <string>

namespace devhost::screen {

struct Params;

// 0 is the default colour; otherwise the kind in the top byte and the
// palette index or the 0xRRGGBB value below it. One of the 16 classic
// colours set by 30-37, 90-97 (40-47, 100-107) is kept apart from the same
// index set by 38;5;n, as tmux keeps them, so that a redraw sets it the
// same way.
using Colour = uint32_t;
constexpr Colour kPaletteColour = 1u << 24;  // 30-37, 90-97 and the like
constexpr Colour kRgbColour = 2u << 24;
constexpr Colour kIndexedColour = 3u << 24;  // 38;5;n and the like

enum Attr : uint16_t {
  kBold = 1 << 0,
  kDim = 1 << 1,
  kItalic = 1 << 2,
  kBlink = 1 << 3,
  kReverse = 1 << 4,
  kConceal = 1 << 5,
  kStrike = 1 << 6,
  kOverline = 1 << 7,
};

enum class Underline : uint8_t { kNone, kSingle, kDouble, kCurly, kDotted, kDashed };

struct Pen {
  uint16_t attrs = 0;
  Underline underline = Underline::kNone;
  Colour fg = 0, bg = 0, ul = 0;

  bool operator==(const Pen&) const = default;
  bool plain() const { return *this == Pen{}; }
  // The pen that erased cells take: the background colour alone.
  Pen erased() const { return Pen{.bg = bg}; }
};

void applySgr(Pen& pen, const Params& params);
void appendSgr(std::string& out, const Pen& pen);

}  // namespace devhost::screen
