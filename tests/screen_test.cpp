// links: tirn_devhost_screen
//
// The server's screen model: a redraw, fed to a fresh model of the same
// size, makes a screen that redraws to the very same bytes, so every cell,
// attribute, mode and the scrollback survive the trip; and the widths are
// glibc's.
#include <gtest/gtest.h>

#include <string>

#include "devhost/screen/screen.h"

namespace devhost {
namespace {

struct Case {
  std::string name;
  std::string output;
  std::string text;  // the screen's text afterwards, when it matters
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RedrawTest : public ::testing::TestWithParam<Case> {};

TEST_P(RedrawTest, ARedrawMakesTheSameScreen) {
  const Case& c = GetParam();
  Screen a(20, 5, 50);
  a.feed(c.output);
  if (!c.text.empty()) {
    EXPECT_EQ(a.text(), c.text);
  }
  Screen b(20, 5, 50);
  b.feed(a.redraw());
  EXPECT_EQ(b.text(), a.text());
  EXPECT_EQ(b.cursor(), a.cursor());
  EXPECT_EQ(b.alternate(), a.alternate());
  EXPECT_EQ(b.redraw(), a.redraw());
  // Both go on alike: out of the alternate screen, more lines.
  const std::string more = "\x1b[?1049l\x1b[?47l\r\nafter 1\r\nafter 2 \x1b[31mred";
  a.feed(more);
  b.feed(more);
  EXPECT_EQ(b.text(), a.text());
  EXPECT_EQ(b.redraw(), a.redraw());
}

INSTANTIATE_TEST_SUITE_P(
    Screens, RedrawTest,
    ::testing::Values(
        Case{"Prompt", "user@host:~$ ls\r\na  b  c\r\nuser@host:~$ ech",
             "user@host:~$ ls\na  b  c\nuser@host:~$ ech\n\n"},
        Case{"Colours", "\x1b[1;31mbold red\x1b[0m \x1b[38;5;200mindexed\x1b[48;2;1;2;3m rgb \x1b[7mrev\x1b[4;3m it",
             ""},
        Case{"Scrollback", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9", "5\n6\n7\n8\n9"},
        Case{"FullRows", "01234567890123456789abcdefghijklmnopqrst\r\nnext",
             "01234567890123456789\nabcdefghijklmnopqrst\nnext\n\n"},
        Case{"WideAndEmoji", "中文 😀😀😀 abc 🥺🧿 x\r\nA\xcc\x81 e\xcc\x81",
             "中文 😀😀😀 abc 🥺🧿\n x\nA\xcc\x81 e\xcc\x81\n\n"},
        Case{"AlternateOverMain",
             "on the main screen\r\nline 2\x1b[?1049h\x1b[2;3Hin vim\x1b[?1h\x1b=\x1b[?1000h\x1b[?1006h", ""},
        Case{"Modes", "\x1b[?2004h\x1b[?1004h\x1b[?25l\x1b[2;4r\x1b[3;2H\x1b[4h\x1b[?7l\x1b[5 q\x1b]2;a title\x07x",
             ""},
        Case{"OriginMode", "\x1b[2;4r\x1b[?6h\x1b[2;3Hin region", ""},
        Case{"QueriesAnswerNothing", "\x1b[c\x1b[>c\x1b[6n\x1b]11;?\x07\x1b[?1$pquiet", "quiet\n\n\n\n"}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(ScreenTest, RedrawHoldsNoQuery) {
  Screen a(20, 5);
  a.feed("\x1b[c\x1b[>c\x1b[6n\x1b[5n\x1b]11;?\x07\x1b[?1$p\x1bP+q544e\x1b\\text\x1b[?1049h\x1b[?1000h");
  const std::string r = a.redraw();
  for (const char* query : {"\x1b[c", "\x1b[>c", "\x1b[6n", "\x1b[5n", "\x1b]11", "$p", "\x1bP"})
    EXPECT_EQ(r.find(query), std::string::npos) << query;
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

}  // namespace
}  // namespace devhost
