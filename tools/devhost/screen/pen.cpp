// SGR in both directions. The extended colours (38, 48, 58) come in two
// forms: semicolons (38;5;n, 38;2;r;g;b), where the fields that follow are
// the colour's, and colons (38:5:n, 38:2::r:g:b or 38:2:r:g:b), where the
// sub-parameters are. The writer uses semicolons for the text and
// background colours, which every terminal reads, and colons for the
// underline colour and style, which a terminal that does not know them
// skips whole instead of misreading the rest as attributes.
#include "devhost/screen/pen.h"

#include <fmt/format.h>

#include "devhost/screen/params.h"

namespace devhost::screen {

namespace {

int field(const Params& p, int i) { return i < p.count && p.value[i] != Params::kAbsent ? p.value[i] : 0; }

// The index one past the sub-parameters of field i.
int groupEnd(const Params& p, int i) {
  int end = i + 1;
  while (end < p.count && p.sub[end]) ++end;
  return end;
}

Colour rgb(int r, int g, int b) {
  if (r > 255 || g > 255 || b > 255) return 0;
  return kRgbColour | static_cast<Colour>(r << 16 | g << 8 | b);
}

// An extended colour at field i; `next` is where the SGR goes on. Leaves
// `out` alone for a colour it cannot read.
void extendedColour(const Params& p, int i, int& next, Colour& out, bool& set) {
  set = false;
  const int end = groupEnd(p, i);
  if (end > i + 1) {  // colon form
    next = end;
    const int kind = field(p, i + 1), subs = end - i - 1;
    if (kind == 5 && subs >= 2 && field(p, i + 2) <= 255) {
      out = kIndexedColour | static_cast<Colour>(field(p, i + 2));
      set = true;
    } else if (kind == 2 && subs >= 4) {
      const int at = subs >= 5 ? i + 3 : i + 2;  // with or without the colour space field
      out = rgb(field(p, at), field(p, at + 1), field(p, at + 2));
      set = out != 0;
    }
    return;
  }
  const int kind = field(p, i + 1);
  if (kind == 5 && i + 2 < p.count) {
    next = i + 3;
    if (field(p, i + 2) <= 255) {
      out = kIndexedColour | static_cast<Colour>(field(p, i + 2));
      set = true;
    }
  } else if (kind == 2 && i + 4 < p.count) {
    next = i + 5;
    out = rgb(field(p, i + 2), field(p, i + 3), field(p, i + 4));
    set = out != 0;
  } else {
    next = std::min(p.count, i + 2);
  }
}

void setAttr(Pen& pen, uint16_t attr, bool on) {
  pen.attrs = static_cast<uint16_t>(on ? pen.attrs | attr : pen.attrs & ~attr);
}

void appendColour(std::string& out, Colour c, int base, int bright, int extended) {
  if (c == 0) return;
  const uint32_t v = c & 0xffffff;
  const Colour kind = c & ~0xffffffu;
  if (kind == kPaletteColour && v < 8 && base != 0) {
    out += fmt::format(";{}", base + v);
  } else if (kind == kPaletteColour && v < 16 && bright != 0) {
    out += fmt::format(";{}", bright + v - 8);
  } else if (kind != kRgbColour) {
    out += extended == 58 ? fmt::format(";58:5:{}", v) : fmt::format(";{};5;{}", extended, v);
  } else if (extended == 58) {
    out += fmt::format(";58:2::{}:{}:{}", v >> 16, (v >> 8) & 0xff, v & 0xff);
  } else {
    out += fmt::format(";{};2;{};{};{}", extended, v >> 16, (v >> 8) & 0xff, v & 0xff);
  }
}

}  // namespace

void applySgr(Pen& pen, const Params& p) {
  if (p.count == 0) {
    pen = Pen{};
    return;
  }
  for (int i = 0; i < p.count;) {
    const int v = field(p, i);
    int next = groupEnd(p, i);
    const bool hasSubs = next > i + 1;
    if (v == 38 || v == 48 || v == 58) {
      Colour c = 0;
      bool set = false;
      extendedColour(p, i, next, c, set);
      if (set) (v == 38 ? pen.fg : v == 48 ? pen.bg : pen.ul) = c;
      i = next;
      continue;
    }
    if (hasSubs && v != 4) {
      i = next;
      continue;
    }
    switch (v) {
      case 0: pen = Pen{}; break;
      case 1: setAttr(pen, kBold, true); break;
      case 2: setAttr(pen, kDim, true); break;
      case 3: setAttr(pen, kItalic, true); break;
      case 4:
        if (!hasSubs) {
          pen.underline = Underline::kSingle;
        } else if (const int style = field(p, i + 1); style <= 5) {
          pen.underline = static_cast<Underline>(style);
        }
        break;
      case 5:
      case 6: setAttr(pen, kBlink, true); break;
      case 7: setAttr(pen, kReverse, true); break;
      case 8: setAttr(pen, kConceal, true); break;
      case 9: setAttr(pen, kStrike, true); break;
      case 21: pen.underline = Underline::kDouble; break;
      case 22: setAttr(pen, kBold | kDim, false); break;
      case 23: setAttr(pen, kItalic, false); break;
      case 24: pen.underline = Underline::kNone; break;
      case 25: setAttr(pen, kBlink, false); break;
      case 27: setAttr(pen, kReverse, false); break;
      case 28: setAttr(pen, kConceal, false); break;
      case 29: setAttr(pen, kStrike, false); break;
      case 39: pen.fg = 0; break;
      case 49: pen.bg = 0; break;
      case 53: setAttr(pen, kOverline, true); break;
      case 55: setAttr(pen, kOverline, false); break;
      case 59: pen.ul = 0; break;
      default:
        if (v >= 30 && v <= 37) pen.fg = kPaletteColour | static_cast<Colour>(v - 30);
        else if (v >= 40 && v <= 47) pen.bg = kPaletteColour | static_cast<Colour>(v - 40);
        else if (v >= 90 && v <= 97) pen.fg = kPaletteColour | static_cast<Colour>(v - 90 + 8);
        else if (v >= 100 && v <= 107) pen.bg = kPaletteColour | static_cast<Colour>(v - 100 + 8);
        break;
    }
    i = next;
  }
}

void appendSgr(std::string& out, const Pen& pen) {
  out += "\x1b[0";
  static constexpr struct {
    uint16_t attr;
    const char* sgr;
  } kAttrs[] = {{kBold, ";1"},    {kDim, ";2"},     {kItalic, ";3"}, {kBlink, ";5"},
                {kReverse, ";7"}, {kConceal, ";8"}, {kStrike, ";9"}, {kOverline, ";53"}};
  for (const auto& a : kAttrs)
    if (pen.attrs & a.attr) out += a.sgr;
  static constexpr const char* kUnderlines[] = {"", ";4", ";4:2", ";4:3", ";4:4", ";4:5"};
  out += kUnderlines[static_cast<int>(pen.underline)];
  appendColour(out, pen.fg, 30, 90, 38);
  appendColour(out, pen.bg, 40, 100, 48);
  appendColour(out, pen.ul, 0, 0, 58);
  out += 'm';
}

}  // namespace devhost::screen
