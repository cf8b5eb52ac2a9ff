// The comparison of two states, for the round trip that checks a redraw
// (the fuzz target and the tests): every cell with its pen, the wraps, the
// scrollback, the cursor and its pending wrap, the pen, the character
// sets, both saved cursors, the modes, the region, the tab stops, the
// title and the icon name.
#include <fmt/format.h>

#include "devhost/screen/state.h"

namespace devhost::screen {

namespace {

std::string describe(const Cursor& c) { return fmt::format("({},{}{})", c.y, c.x, c.pending ? " pending" : ""); }

std::string describe(const Pen& p) {
  std::string s;
  appendSgr(s, p);
  return s.substr(1);
}

std::string describe(const Saved& s) {
  return fmt::format("{} {} origin {} sets {}{}{}", describe(s.cursor), describe(s.pen), s.origin,
                     s.charsets.g0Graphics, s.charsets.g1Graphics, s.charsets.shifted);
}

std::string differingRow(const Grid& a, const Grid& b, const char* name) {
  for (int r = 0; r < a.rows(); ++r)
    if (!a.row(r).same(b.row(r))) return fmt::format("{} row {}", name, r);
  return {};
}

}  // namespace

std::string State::difference(const State& o) const {
  if (cols_ != o.cols_ || rows_ != o.rows_) return fmt::format("size {}x{} vs {}x{}", cols_, rows_, o.cols_, o.rows_);
  if (alternate_ != o.alternate_) return "alternate screen";
  if (main_.history() != o.main_.history())
    return fmt::format("scrollback {} vs {} lines", main_.history(), o.main_.history());
  for (size_t i = 0; i < main_.history(); ++i)
    if (!main_.historyLine(i).same(o.main_.historyLine(i))) return fmt::format("scrollback line {}", i);
  if (auto d = differingRow(main_, o.main_, "main"); !d.empty()) return d;
  if (auto d = differingRow(alt_, o.alt_, "alternate"); !d.empty()) return d;
  if (cursor_ != o.cursor_) return "cursor " + describe(cursor_) + " vs " + describe(o.cursor_);
  if (pen_ != o.pen_) return "pen " + describe(pen_) + " vs " + describe(o.pen_);
  if (charsets_ != o.charsets_) return "character sets";
  if (saved_ != o.saved_) return "saved cursor " + describe(saved_) + " vs " + describe(o.saved_);
  if (altSaved_ != o.altSaved_)
    return fmt::format("1049's cursor {} ({},{}) {} vs {} ({},{}) {}", altSaved_.set, altSaved_.y, altSaved_.x,
                       describe(altSaved_.pen), o.altSaved_.set, o.altSaved_.y, o.altSaved_.x,
                       describe(o.altSaved_.pen));
  if (modes_ != o.modes_) return "modes";
  if (top_ != o.top_ || bottom_ != o.bottom_)
    return fmt::format("region {}-{} vs {}-{}", top_, bottom_, o.top_, o.bottom_);
  if (tabs_ != o.tabs_) return "tab stops";
  if (title_ != o.title_) return "title";
  if (icon_ != o.icon_) return "icon name";
  return {};
}

}  // namespace devhost::screen
