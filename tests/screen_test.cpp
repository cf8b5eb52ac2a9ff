// links: tirn_devhost_screen
//
// The server's screen model: what sequences do to its state, that a redraw
// fed to a fresh model of the same size makes the same state (on a table of
// tricky outputs and on generated ones), how a resize reflows, and its
// bounds against hostile output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "devhost/screen/screen.h"

namespace devhost {
namespace {

using screen::State;

// ---- What sequences do -----------------------------------------------------

struct StateCase {
  std::string name;
  int cols, rows;
  std::string output;
  std::string text;  // the screen's text afterwards
  std::pair<int, int> cursor;
  std::function<void(const State&)> check = [](const State&) {};
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class SequenceTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(SequenceTest, LeavesTheExpectedState) {
  const StateCase& c = GetParam();
  Screen s(c.cols, c.rows);
  s.feed(c.output);
  EXPECT_EQ(s.text(), c.text);
  EXPECT_EQ(s.cursor(), c.cursor);
  c.check(s.state());
}

const screen::Pen& penAt(const State& s, int row, int col) { return s.grid().row(row).pen(col); }

INSTANTIATE_TEST_SUITE_P(
    Sequences, SequenceTest,
    ::testing::Values(
        // Parameters past the 32nd are dropped: the 17th and later are read,
        // the 40th is not.
        StateCase{"SeventeenParameters",
                  10,
                  2,
                  "\x1b[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;1mX",
                  "X\n",
                  {0, 1},
                  [](const State& s) { EXPECT_EQ(s.pen().attrs, screen::kBold); }},
        StateCase{"ParametersPastTheBound",
                  10,
                  2,
                  std::string("\x1b[") +
                      [] {
                        std::string p;
                        for (int i = 0; i < 39; ++i) p += "0;";
                        return p;
                      }() +
                      "1mX",
                  "X\n",
                  {0, 1},
                  [](const State& s) { EXPECT_EQ(s.pen().attrs, 0); }},
        StateCase{"EmptyFieldsAndIntermediate", 10, 2, "\x1b[;;;;;;;;;;;;;;;;2 2;x", "\n", {0, 0}},
        StateCase{
            "HugeValueClamped", 10, 2, "\x1b[99999999999999999999999Cx\x1b[4294967297;2Hy", "         x\n y", {1, 2}},
        StateCase{"RestoreWithNothingSaved",
                  10,
                  2,
                  "\x1b[1;31;7mab\x1b"
                  "8visible",
                  "visible\n",
                  {0, 7},
                  [](const State& s) { EXPECT_TRUE(s.pen().plain()); }},
        StateCase{"OriginModeWithoutRegionHomes", 10, 5, "\x1b[4;4H\x1b[?6hX", "X\n\n\n\n", {0, 1}},
        StateCase{
            "InvalidRegionIgnored", 10, 5, "\x1b[2;4r\x1b[4;2r\x1b[?6h\x1b[9;1HX\x1b[1;1HY", "\nY\n\nX\n", {1, 1}},
        StateCase{"PendingWrap",
                  12,
                  3,
                  "abcdefghijkl",
                  "abcdefghijkl\n\n",
                  {0, 11},
                  [](const State& s) { EXPECT_TRUE(s.cursor().pending); }},
        StateCase{"PendingWrapThenText",
                  12,
                  3,
                  "abcdefghijklXY",
                  "abcdefghijkl\nXY\n",
                  {1, 2},
                  [](const State& s) { EXPECT_TRUE(s.grid().row(0).wrapped); }},
        StateCase{"CarriageReturnDropsPendingWrap", 4, 2, "abcd\rX", "Xbcd\n", {0, 1}},
        StateCase{"NoAutowrapOverwritesLastColumn", 4, 2, "\x1b[?7labcdefg", "abcg\n", {0, 3}},
        StateCase{"UnderlineColourSemicolons",
                  10,
                  1,
                  "\x1b[4;58;5;196mX",
                  "X",
                  {0, 1},
                  [](const State& s) {
                    EXPECT_EQ(penAt(s, 0, 0), (screen::Pen{.underline = screen::Underline::kSingle,
                                                           .ul = screen::kIndexedColour | 196}));
                  }},
        StateCase{"UnderlineColourTrueColour",
                  10,
                  1,
                  "\x1b[4;58;2;1;3;7mX",
                  "X",
                  {0, 1},
                  [](const State& s) {
                    EXPECT_EQ(penAt(s, 0, 0), (screen::Pen{.underline = screen::Underline::kSingle,
                                                           .ul = screen::kRgbColour | 0x010307}));
                  }},
        StateCase{"ColonForms",
                  10,
                  1,
                  "\x1b[4:3;38:2::10:20:30;48:5:9;58:2:1:2:3;2;8;53mX",
                  "X",
                  {0, 1},
                  [](const State& s) {
                    EXPECT_EQ(penAt(s, 0, 0), (screen::Pen{.attrs = screen::kDim | screen::kConceal | screen::kOverline,
                                                           .underline = screen::Underline::kCurly,
                                                           .fg = screen::kRgbColour | 0x0a141e,
                                                           .bg = screen::kIndexedColour | 9,
                                                           .ul = screen::kRgbColour | 0x010203}));
                  }},
        StateCase{"TitleWithoutC0Controls",
                  10,
                  1,
                  "\x1b]2;a\x01"
                  "b\x1f"
                  "c\x07",
                  "",
                  {0, 0},
                  [](const State& s) { EXPECT_EQ(s.title(), "abc"); }},
        // As in tmux: a title with DEL or a C1 control is dropped whole.
        StateCase{"TitleWithC1OrDelDropped",
                  10,
                  1,
                  "\x1b]0;kept\x07\x1b]2;a\xc2\x9b"
                  "b\x07\x1b]1;a\x7f"
                  "b\x07\x1b]0;a\xc2\x80\x07",
                  "",
                  {0, 0},
                  [](const State& s) { EXPECT_EQ(s.title(), "kept"); }},
        StateCase{"TitleBeyondBoundDropped",
                  10,
                  1,
                  "\x1b]2;kept\x07\x1b]2;" + std::string(5000, 'x') + "\x1b\\ok",
                  "ok",
                  {0, 2},
                  [](const State& s) { EXPECT_EQ(s.title(), "kept"); }},
        StateCase{"TitleNotUtf8Dropped",
                  10,
                  1,
                  "\x1b]2;kept\x07\x1b]2;" + std::string(2000, '\xff') + "\x07ok",
                  "ok",
                  {0, 2},
                  [](const State& s) { EXPECT_EQ(s.title(), "kept"); }},
        StateCase{"StringsSwallowedToTheirEnd",
                  10,
                  1,
                  "\x1bPq#0;2;0;0;0\x07more\x1b\\a\x1b_apc\x1b\\b\x1b^pm\x1b\\c",
                  "abc",
                  {0, 3}},
        // As in tmux, a joiner holds until the next character that is not
        // ASCII, which joins the cell before the cursor, whatever came
        // between; the cell keeps its first character's width.
        StateCase{
            "ZwjSequenceIsOneCell", 10, 1, "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9x", "👨‍👩x", {0, 3}},
        StateCase{"ZwjWaitsPastAsciiAndMoves",
                  10,
                  2,
                  "ab\xe2\x80\x8d"
                  "c\x1b[31m\xe4\xb8\xad\xe2\x80\x8d\x1b[7G\xcc\x81X\xe2\x80\x8d\r\n\xe4\xb8\xadY",
                  "abc\xe2\x80\x8d\xe4\xb8\xad   \xe2\x80\x8d\xcc\x81X\nY",
                  {1, 1}},
        // Past the bound of a cell's code points, the joiner and what it
        // joins are dropped together.
        StateCase{"ZwjPastTheClusterBound",
                  10,
                  1,
                  "e\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xe2\x80\x8d\xe4\xb8\xadx",
                  "e\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81x",
                  {0, 2}},
        StateCase{"WideAtTheRightMargin",
                  5,
                  2,
                  "abcd\xe4\xb8\xad",
                  "abcd\n中",
                  {1, 2},
                  [](const State& s) { EXPECT_TRUE(s.grid().row(0).wrapped); }},
        StateCase{"CombiningMarkStaysWithItsBase", 5, 1, "e\xcc\x81\xcc\xa3x", "e\xcc\x81\xcc\xa3x", {0, 2}},
        StateCase{"InvalidUtf8", 10, 1, "a\xff\xc3(\xed\xa0\x80z", "a\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbdz", {0, 6}},
        StateCase{"OverwritingHalfAWideChar", 6, 1, "\xe4\xb8\xad\xe6\x96\x87\x1b[2Gx\x1b[4GX", " x X", {0, 4}},
        StateCase{"TabStops", 20, 1, "\ta\x1b[3g\tb\r\x1b[5C\x1bH\r\tc\x1b[Z\x1b[Zd", "d    c  a          b", {0, 1}},
        StateCase{"LineDrawing", 10, 1, "\x1b(0lqk\x1b(Bq\x1b)0\x0ex\x0fx", "┌─┐q│x", {0, 6}},
        StateCase{"InsertMode", 10, 1, "abc\r\x1b[4hXY\x1b[4lZ", "XYZbc", {0, 3}},
        StateCase{"EditingChars", 10, 1, "abcdefgh\x1b[3G\x1b[2P\x1b[2@\x1b[3X\x1b[8Gq", "ab   fgq", {0, 8}},
        StateCase{"EditingLines", 5, 4, "1\r\n2\r\n3\r\n4\x1b[2;1H\x1b[L\x1b[3;1H\x1b[2M", "1\n\n\n", {2, 0}},
        // As tmux does, the lines a region scrolls off its top go to the
        // scrollback; the rows outside it stay.
        StateCase{"RegionScrollKeepsOutside",
                  5,
                  4,
                  "1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[3;1H\n\nx",
                  "1\n\nx\n4",
                  {2, 1},
                  [](const State& s) { EXPECT_EQ(s.mainGrid().history(), 2u); }},
        StateCase{"ReverseIndexAtTop", 5, 3, "a\r\nb\x1b[H\x1bMc", "c\na\nb", {0, 1}},
        StateCase{"Repeat", 10, 1, "ab\x1b[3bc", "abbbbc", {0, 6}},
        StateCase{"Alignment", 3, 2, "\x1b#8", "EEE\nEEE", {0, 0}},
        StateCase{"EraseKeepsBackground",
                  6,
                  1,
                  "abcdef\x1b[44m\x1b[4G\x1b[K",
                  "abc",
                  {0, 3},
                  [](const State& s) { EXPECT_EQ(penAt(s, 0, 4).bg, screen::kPaletteColour | 4); }},
        StateCase{"ModesAndQueries",
                  10,
                  2,
                  "\x1b[?1h\x1b=\x1b[?1002h\x1b[?1006h\x1b[?1004h\x1b[?2004h\x1b[?5h\x1b[4 q\x1b[?25l"
                  "\x1b[c\x1b[>c\x1b[6n\x1b[?1$p\x1b]11;?\x07\x1bP+q544e\x1b\\",
                  "\n",
                  {0, 0},
                  [](const State& s) {
                    const auto& m = s.modes();
                    EXPECT_TRUE(m.cursorKeys && m.keypad && m.focus && m.paste && m.reverse && !m.cursorVisible);
                    EXPECT_EQ(m.mouse, 1002);
                    EXPECT_EQ(m.mouseEncoding, 1006);
                    EXPECT_EQ(m.cursorStyle, 4);
                  }},
        StateCase{"SoftReset",
                  10,
                  1,
                  "\x1b[2;3r\x1b[?6h\x1b[4h\x1b[?25l\x1b[1m\x1b[!pX",
                  "X",
                  {0, 1},
                  [](const State& s) {
                    EXPECT_FALSE(s.modes().origin || s.modes().insert);
                    EXPECT_TRUE(s.modes().cursorVisible && s.pen().plain());
                  }},
        // Where terminals differ, the model does as tmux does.
        StateCase{"PendingWrapSurvivesLinefeed", 12, 3, "abcdefghijkl\nX", "abcdefghijkl\n\nX", {2, 1}},
        StateCase{"EditsAtThePendingWrapTouchNothing", 4, 2, "abcd\x1b[K\x1b[P\x1b[@\x1b[X\tZ", "abcd\nZ", {1, 1}},
        StateCase{"BackspaceFromThePendingWrap", 4, 1, "abcd\bX", "abcX", {0, 3}},
        StateCase{"ClearKeepsTheScreenInTheScrollback",
                  5,
                  3,
                  "a\r\nb\x1b[2J",
                  "\n\n",
                  {1, 1},
                  [](const State& s) { EXPECT_EQ(s.mainGrid().history(), 2u); }},
        // RIS from the alternate screen: the main screen's lines, in their
        // colours, go to the scrollback as on ED 2.
        StateCase{"ResetKeepsTheMainScreenInTheScrollback",
                  5,
                  3,
                  "\x1b[31ma\r\nb\x1b[?1049halt\x1b"
                  "c",
                  "\n\n",
                  {0, 0},
                  [](const State& s) {
                    ASSERT_EQ(s.mainGrid().history(), 2u);
                    EXPECT_EQ(s.mainGrid().historyLine(0).pen(0).fg, screen::kPaletteColour | 1);
                    EXPECT_FALSE(s.alternate());
                    EXPECT_TRUE(s.pen().plain());
                  }},
        StateCase{"OneSavedCursorForBothScreens",
                  5,
                  3,
                  "\x1b[2;3H\x1b"
                  "7\x1b[?1047h\x1b"
                  "8X",
                  "\n  X\n",
                  {1, 3}},
        StateCase{"LeavingBy1049AfterLeavingBy1047",
                  5,
                  3,
                  "\x1b[2;2H\x1b[?1049h\x1b[3;3H\x1b[?1047l\x1b[?1049lX",
                  "\n X\n",
                  {1, 2}},
        StateCase{"RepeatOnlyStraightAfterAscii", 6, 1, "ab\r\x1b[3b\xe4\xb8\xad\x1b[2b", "中", {0, 2}},
        StateCase{"RepeatStopsAtTheMargin",
                  4,
                  2,
                  "ab\x1b[5b",
                  "abbb\n",
                  {0, 3},
                  [](const State& s) { EXPECT_TRUE(s.cursor().pending); }},
        StateCase{"InsertLineAboveTheRegion", 5, 4, "1\r\n2\r\n3\x1b[2;3r\x1b[1;1H\x1b[L", "\n1\n2\n3", {0, 0}},
        StateCase{"RegionHomesToTheTopLeft", 5, 4, "\x1b[?6h\x1b[2;3rX", "X\n\n\n", {0, 1}},
        StateCase{
            "AlternateScreenSavesTheCursor", 10, 3, "main\x1b[?1049h\x1b[2;2Halt\x1b[?1049l!", "main!\n\n", {0, 5}}),
    [](const ::testing::TestParamInfo<StateCase>& i) { return i.param.name; });

TEST(ScreenTest, ClearingScrollbackIsForGood) {
  Screen s(10, 3, 100);
  for (int i = 0; i < 50; ++i) s.feed("line " + std::to_string(i) + "\r\n");
  EXPECT_EQ(s.scrollbackSize(), 48u);
  s.feed("\x1b[H\x1b[2J\x1b[3J");
  EXPECT_EQ(s.scrollbackSize(), 0u);
  EXPECT_EQ(s.redraw().find("line 1"), std::string::npos);
  s.feed("\x1b[3Bnext\r\n");  // the scrollback fills again from empty
  EXPECT_EQ(s.scrollbackSize(), 1u);
}

// RIS keeps what the main screen showed in the scrollback, as ED 2 does
// (and as tmux does), also from under the alternate screen.
TEST(ScreenTest, AResetKeepsTheScreenInTheScrollback) {
  Screen a(10, 3, 10);
  a.feed(
      "\x1b[31mone\r\ntwo\x1b"
      "c");
  EXPECT_EQ(a.scrollbackSize(), 2u);
  EXPECT_EQ(a.text(), "\n\n");
  Screen b(10, 3, 10);
  b.feed(
      "main\x1b[?1049halt\x1b"
      "c");
  EXPECT_EQ(b.scrollbackSize(), 1u);
  EXPECT_FALSE(b.alternate());
}

TEST(ScreenTest, RedrawHoldsNoQuery) {
  Screen a(20, 5);
  a.feed(
      "\x1b[c\x1b[>c\x1b[6n\x1b[5n\x1b]11;?\x07\x1b[?1$p\x1bP+q544e\x1b\\text\x1b]2;\x1b[c\x07\x1b[?1049h\x1b[?1000h");
  const std::string r = a.redraw();
  for (const char* query : {"\x1b[c", "\x1b[>c", "\x1b[6n", "\x1b[5n", "\x1b]11", "$p", "\x1bP"})
    EXPECT_EQ(r.find(query), std::string::npos) << query;
}

// A wide character that did not fit at the margin left its last column
// unwritten: the redraw leaves it so (a terminal keeps a written blank
// there as part of the line, as tmux's capture -J shows; an erase keeps it
// unwritten), on the screen and in the scrollback, unless the line holds
// a background there.
TEST(ScreenTest, AWideCharacterThatWrappedLeavesItsGapUnwritten) {
  const std::string wide = "\xe4\xb8\xad";  // U+4E2D, two columns
  const std::string gap = "abcdefghij\x1b[K" + wide;
  Screen a(11, 3, 10);
  a.feed("abcdefghij" + wide + "x\r\n" + "abcdefghij" + wide + "y\r\n\r\n");
  const std::string r = a.redraw();
  EXPECT_NE(r.find(gap + "x"), std::string::npos) << ::testing::PrintToString(r);
  EXPECT_NE(r.find(gap + "y"), std::string::npos) << ::testing::PrintToString(r);
  Screen coloured(11, 3, 10);
  coloured.feed("\r\n\r\n\x1b[41m\r\nabcdefghij\x1b[0m" + wide + "x");
  EXPECT_EQ(coloured.redraw().find(gap), std::string::npos);
}

TEST(ScreenTest, ScrollbackIsBounded) {
  Screen a(10, 3, 100);
  for (int i = 0; i < 1000; ++i) a.feed("line " + std::to_string(i) + "\r\n");
  EXPECT_EQ(a.scrollbackSize(), 100u);
  const std::string r = a.redraw();
  EXPECT_EQ(r.find("line 897\r\n"), std::string::npos);
  EXPECT_NE(r.find("line 898\x1b[K\r\n"), std::string::npos) << r;
}

// The main screen stays as it was under a full-screen program, and comes
// back when it quits, in the model and on a terminal drawn from it.
TEST(ScreenTest, AProgramThatQuitsLeavesTheMainScreenAsItWas) {
  Screen a(20, 4);
  a.feed("$ top\r\n");
  a.feed("\x1b[?1049h\x1b[H\x1b[2Jtop screen\r\nload 1.0");
  Screen b(20, 4);
  b.feed(a.redraw());
  EXPECT_EQ(b.text(), "top screen\nload 1.0\n\n");
  b.feed("\x1b[?1049l");
  EXPECT_EQ(b.text(), "$ top\n\n\n");
  EXPECT_EQ(b.cursor(), std::make_pair(1, 0));
}

TEST(ScreenTest, ATallerTerminalShowsTheSessionTopLeft) {
  Screen a(10, 2);
  a.feed("one\r\ntwo");
  Screen b(10, 4);
  b.feed(a.redraw(4));
  EXPECT_EQ(b.text(), "one\ntwo\n\n");
  EXPECT_EQ(b.cursor(), std::make_pair(1, 3));
}

// ---- The round trip ----------------------------------------------------------

// A fresh model of the same size fed `a`'s redraw holds the same state, and
// both go on alike.
void expectRoundTrip(const Screen& a, const std::string& more = "") {
  Screen b(a.cols(), a.rows(), static_cast<int>(a.state().mainGrid().maxHistory()));
  b.feed(a.redraw());
  EXPECT_EQ(a.difference(b), "");
  if (more.empty()) return;
  Screen c(a.cols(), a.rows(), static_cast<int>(a.state().mainGrid().maxHistory()));
  c.feed(a.redraw());
  c.feed(more);
  b.feed(more);
  EXPECT_EQ(b.difference(c), "");
}

struct TripCase {
  std::string name;
  std::string output;
};

void PrintTo(const TripCase& c, std::ostream* os) { *os << c.name; }

class RoundTripTest : public ::testing::TestWithParam<TripCase> {};

TEST_P(RoundTripTest, ARedrawMakesTheSameState) {
  Screen a(12, 5, 20);
  a.feed(GetParam().output);
  expectRoundTrip(a,
                  "\x1b[?1049l\x1b[?47l\r\nafter 1\r\nafter 2 \x1b[31mred\x1b"
                  "8x");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RoundTripTest,
    ::testing::Values(
        TripCase{"Prompt", "user@host:~$ ls\r\na  b  c\r\nuser@host:~$ ech\x1b[3D"},
        TripCase{"Colours",
                 "\x1b[1;31mbold red\x1b[0m \x1b[38;5;200mindexed\x1b[48;2;1;2;3m rgb \x1b[7mrev\x1b[4;3m it"},
        TripCase{"EveryAttribute", "\x1b[1;2;3;5;7;8;9;53;21mA\x1b[0;4:4;58;5;3mB\x1b[4:5;58:2::9:8:7mC\x1b[4:3mD"},
        TripCase{"SoftWrapsInScrollback", "0123456789abcdefghijklmnopqrstuvwxyz\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6"},
        TripCase{"WideWrapGap", "abcdefghijk\xe4\xb8\xad\xe6\x96\x87\xf0\x9f\x98\x80 e\xcc\x81\r\n"},
        TripCase{"PendingWrapAfterWide", "abcdefghij\xe4\xb8\xad"},
        TripCase{"CombiningInLastColumn", "abcdefghijke\xcc\x81"},
        TripCase{"SavedCursorWithPendingWrap",
                 "\x1b[3;1H\x1b[1;33mabcdefghijkl\x1b(0\x0e\x1b"
                 "7\x1b[H\x1b[0m\x0fplain"},
        TripCase{"OriginModeInRegion", "\x1b[2;4r\x1b[?6h\x1b[2;3Hin region\x1b[?6h\x1b[3;1H"},
        TripCase{"SavedOutsideRegion",
                 "\x1b[5;5H\x1b[?6h\x1b"
                 "7\x1b[?6l\x1b[2;3r\x1b[1;1H"},
        TripCase{"AlternateWithSavedCursors",
                 "main\x1b[2;5H\x1b[32m\x1b[?1049h\x1b[3;3Halt\x1b"
                 "7\x1b[1;1Hx\x1b[?1h\x1b="},
        TripCase{"AlternateWithPendingWrap", "\x1b[?1049h\x1b[5;1Habcdefghijkl"},
        TripCase{"TabStopsAndModes",
                 "\x1b[3g\x1b[3G\x1bH\x1b[11G\x1bH\x1b[4h\x1b[?7l\x1b[?5h\x1b[?25l\x1b[6 q\x1b[?1003h"
                 "\x1b[?1015h\x1b[?2004h\x1b]0;both\x07\x1b]1;icon\x07"},
        TripCase{"BackgroundErase", "\x1b[41m\x1b[2J\x1b[H\x1b[42mx\x1b[K\r\n\x1b[0;44m\x1b[3X"},
        TripCase{"ScrolledRegionBottomWrap", "\x1b[1;3r\x1b[3;1Habcdefghijklmn\x1b[T"},
        TripCase{"BelowRegionAtBottom", "\x1b[1;3r\x1b[5;1Habcdefghijklmnop"},
        TripCase{"RestoreWithNothingSaved",
                 "ab\x1b"
                 "8visible-text"},
        TripCase{"InvalidRegionUnderOrigin", "\x1b[5;3r\x1b[?6h\x1b[2;6Hx\x1b[2;3r\x1b[9;1Hy"},
        TripCase{"ManyParameters", "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1mbold\x1b[;;;;;;;;;;;;;;;;2 2;z"},
        TripCase{"UnderlineColoursAndStyles",
                 "\x1b[4;58;5;196mX\x1b[0m\r\n\x1b[4;58;2;1;3;7mY\x1b[0;4:3mZ\x1b[2;8;53mW"},
        TripCase{"ReverseVideoAndTitle", "\x1b[?5h\x1b]2;ti\x01tle\x07\x1b]1;ic\x1bon\x07text"},
        TripCase{"ZwjInAPrompt", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 $ ls\x1b[4D"},
        TripCase{"QueriesAnswerNothing", "\x1b[c\x1b[>c\x1b[6n\x1b]11;?\x07\x1b[?1$pquiet"}),
    [](const ::testing::TestParamInfo<TripCase>& i) { return i.param.name; });

// Terminal-ish output: text, UTF-8 of every width, controls, and the
// sequences the model knows with parameters near their edges.
std::string generate(std::mt19937& gen, int tokens) {
  static const char* const kText[] = {
      "a",    "hello ", "x y", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "e\xcc\x81", "\xe2\x80\x8d", "\xef\xb8\x8f", "\xff",
      "\xc3", "q",      "~"};
  static const char* const kControls[] = {"\r",
                                          "\n",
                                          "\b",
                                          "\t",
                                          "\x0e",
                                          "\x0f",
                                          "\r\n",
                                          "\x1b"
                                          "7",
                                          "\x1b"
                                          "8",
                                          "\x1b"
                                          "D",
                                          "\x1b"
                                          "E",
                                          "\x1b"
                                          "M",
                                          "\x1bH",
                                          "\x1b(0",
                                          "\x1b(B",
                                          "\x1b)0",
                                          "\x1b=",
                                          "\x1b>",
                                          "\x1b#8",
                                          "\x1b"
                                          "c"};
  static const char kFinals[] = "@ABCDEFGHIJKLMPSTXZ`abdefghlmrsu";
  static const int kModes[] = {1, 5, 6, 7, 25, 47, 1000, 1002, 1004, 1006, 1047, 1048, 1049, 2004, 4, 20};
  std::string out;
  const auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
  const auto number = [&] { return std::to_string(pick(4) == 0 ? pick(70) : pick(8)); };
  for (int t = 0; t < tokens; ++t) {
    switch (pick(8)) {
      case 0:
      case 1:
      case 2: out += kText[pick(std::size(kText))]; break;
      case 3: out += kControls[pick(std::size(kControls))]; break;
      case 4: {
        out += "\x1b[";
        for (int i = pick(4); i > 0; --i) out += number() + (pick(6) == 0 ? ":" : ";");
        out += kFinals[pick(sizeof kFinals - 1)];
        break;
      }
      case 5: {
        static const char* const kSgr[] = {"1",          "2",      "3",           "4",  "4:3", "5",  "7",
                                           "8",          "9",      "53",          "0",  "22",  "31", "38;5;200",
                                           "48;2;1;2;3", "58;5;9", "58:2::1:2:3", "39", "49",  "24"};
        out += "\x1b[";
        out += kSgr[pick(std::size(kSgr))];
        out += "m";
        break;
      }
      case 6:
        out += "\x1b[";
        if (pick(2)) out += "?";
        out += std::to_string(kModes[pick(std::size(kModes))]) + (pick(2) ? "h" : "l");
        break;
      default:
        if (pick(3) == 0) out += "\x1b]2;t" + number() + "\x07";
        else out += "\x1b[" + std::to_string(1 + pick(6)) + ";" + std::to_string(1 + pick(6)) + (pick(2) ? "r" : " q");
        break;
    }
  }
  return out;
}

// Generated outputs, a resize between two halves. TIRN_SCREEN_ROUND_TRIPS
// sets the count (a million for the long run).
TEST(RandomRoundTripTest, RedrawsAreExact) {
  const char* env = std::getenv("TIRN_SCREEN_ROUND_TRIPS");
  const long count = env != nullptr ? std::strtol(env, nullptr, 10) : 2000;
  std::mt19937 gen(31);  // NOLINT(cert-msc51-cpp,bugprone-random-generator-seed): the same cases on every run
  long differences = 0;
  for (long i = 0; i < count; ++i) {
    const int cols = 1 + static_cast<int>(gen() % 30), rows = 1 + static_cast<int>(gen() % 8);
    Screen a(cols, rows, 10);
    const std::string first = generate(gen, 40), second = generate(gen, 40);
    a.feed(first);
    const bool resize = gen() % 2 != 0;
    const int cols2 = 1 + static_cast<int>(gen() % 30), rows2 = 1 + static_cast<int>(gen() % 8);
    if (resize) a.resize(cols2, rows2);
    a.feed(second);
    Screen b(a.cols(), a.rows(), 10);
    b.feed(a.redraw());
    if (const std::string d = a.difference(b); !d.empty() && ++differences <= 3) {
      ADD_FAILURE() << "case " << i << ": " << d << "\n at " << cols << "x" << rows << ": "
                    << ::testing::PrintToString(first) << "\n then at " << (resize ? cols2 : cols) << "x"
                    << (resize ? rows2 : rows) << ": " << ::testing::PrintToString(second)
                    << "\n redraw: " << ::testing::PrintToString(a.redraw()) << "\n a: " << a.text()
                    << "\n b: " << b.text();
    }
  }
  EXPECT_EQ(differences, 0) << "of " << count;
}

// A wide character that does not fit in the last column leaves it
// unwritten; the redraw leaves it so too (tmux keeps a written blank apart
// from that gap), on the screen, in the scrollback, and where the line was
// scrolled in under a background colour.
TEST(RoundTripTest, TheColumnAWideCharacterSkippedStaysUnwritten) {
  struct Case {
    int cols, rows;
    std::string output;
    int row;  // the line with the gap: a screen row, or -1 - its scrollback index
  };
  for (const Case& c :
       {Case{11, 5, "abcdefghij\xe4\xb8\xadx\n", 0}, Case{11, 2, "abcdefghij\xe4\xb8\xadx\r\n1\r\n2", -1},
        Case{5, 1, "\x1b[44mabcde\x1b[0m\r\nabcd\xf0\x9f\x98\x80", -2}}) {
    Screen a(c.cols, c.rows);
    a.feed(c.output);
    Screen b(c.cols, c.rows);
    b.feed(a.redraw());
    EXPECT_EQ(a.difference(b), "") << c.output;
    const auto& g = b.state().mainGrid();
    const screen::Line& l = c.row >= 0 ? g.row(c.row) : g.historyLine(static_cast<size_t>(-1 - c.row));
    EXPECT_TRUE(l.wrapped && l.skipped) << c.output;
    EXPECT_EQ(l.raw(c.cols - 1), 0u) << c.output;
  }
}

// ---- Resize ----------------------------------------------------------------

TEST(ReflowTest, NarrowingRewrapsAndWideningJoins) {
  Screen s(10, 4);
  s.feed("0123456789abcdef\r\nnext line");
  s.resize(5, 4);
  EXPECT_EQ(s.text(), "abcde\nf\nnext\nline");  // "next line" took two rows: the top two went up
  EXPECT_EQ(s.scrollbackSize(), 2u);
  EXPECT_EQ(s.cursor(), std::make_pair(3, 4));
  s.resize(20, 4);
  EXPECT_EQ(s.text(), "0123456789abcdef\nnext line\n\n");
  EXPECT_EQ(s.scrollbackSize(), 0u);
  EXPECT_EQ(s.cursor(), std::make_pair(1, 9));
  expectRoundTrip(s);
}

TEST(ReflowTest, NarrowingKeepsEveryCharacter) {
  Screen s(30, 5, 500);
  for (int i = 0; i < 40; ++i) s.feed("line " + std::to_string(i) + " of many words\r\n");
  s.resize(7, 5);
  s.resize(30, 5);
  const std::string r = s.redraw();
  for (int i = 0; i < 40; ++i)
    EXPECT_NE(r.find("line " + std::to_string(i) + " of many words\x1b[K\r\n"), std::string::npos) << i;
  expectRoundTrip(s);
}

// ---- Bounds ------------------------------------------------------------------

// What an image viewer prints: true-colour half blocks. The redraw stays
// within its budget by leaving out the oldest scrollback, says so, and
// still draws the whole screen.
TEST(BoundsTest, ARedrawFitsItsBudget) {
  Screen a(120, 40);
  std::string out;
  for (int i = 0; i < 1500; ++i) {
    for (int x = 0; x < 120; ++x)
      out += "\x1b[38;2;" + std::to_string(i % 256) + ";" + std::to_string(x) + ";9;48;2;" + std::to_string(x) +
             ";1;2m\xe2\x96\x80";
    out += "\x1b[0m\r\n";
  }
  a.feed(out);
  constexpr size_t kBudget = 1 << 20;
  const std::string r = a.redraw(0, kBudget);
  EXPECT_LE(r.size(), kBudget + 100);
  EXPECT_NE(r.find(" lines of scrollback not shown]"), std::string::npos);
  Screen b(120, 40, 0);
  b.feed(r);
  for (int row = 0; row < 40; ++row) EXPECT_TRUE(a.state().grid().row(row).same(b.state().grid().row(row))) << row;
  EXPECT_LE(a.redraw().size(), Screen::kRedrawBudget + 100);
}

TEST(BoundsTest, HostileOutputStaysBounded) {
  Screen a(80, 24, 10);
  // One line rewritten in ever new colours, marks piled on one character,
  // an OSC and a DCS that never end, a REP of the largest count.
  for (int i = 0; i < 20000; ++i)
    a.feed("\x1b[38;2;" + std::to_string(i % 256) + ";" + std::to_string(i / 256) + ";1mX\r");
  std::string marks = "e";
  for (int i = 0; i < 10000; ++i) marks += "\xcc\x81";
  a.feed(marks);
  a.feed("\x1b]2;" + std::string(1 << 20, 'x'));
  a.feed("\x07\x1bP" + std::string(1 << 20, 'y') + "\x1b\\z\x1b[65535b");
  expectRoundTrip(a);
  EXPECT_LE(a.redraw().size(), 64u * 1024);
  EXPECT_EQ(a.state().title(), "");
}

}  // namespace
}  // namespace devhost
