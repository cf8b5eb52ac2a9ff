// links: tirn_devhost_screen
//
// The top-left view of a screen on a smaller terminal (screen/view.h): fed
// to a model of the terminal's size, what it draws is the screen's top-left
// part, cut at the edges, whatever the screen held and in whatever pieces
// it changed; and it writes only rows that changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devhost/screen/screen.h"
#include "devhost/screen/view.h"

namespace {

// The first `n` rows of a screen's text, each ended by a line feed.
std::string firstRows(const devhost::Screen& s, int n) {
  std::string text = s.text() + std::string(static_cast<size_t>(n), '\n');
  std::string out;
  for (int r = 0; r < n; ++r) {
    const size_t nl = text.find('\n');
    out += text.substr(0, nl + 1);
    text.erase(0, nl + 1);
  }
  return out;
}

TEST(ScreenViewTest, DrawsTheTopLeftPartCutAtTheEdges) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // fed one after another, a view drawn after each
    std::string want;                 // the 10x3 view's rows at the end
  } cases[] = {
      {"long lines are cut, not wrapped",
       {"0123456789abcdef\r\nsecond line that is long\r\nthird"},
       "0123456789\nsecond lin\nthird\n"},
      {"rows below the view stay out", {"a\r\nb\r\nc\r\nd\r\ne\r\n\x1b[6;1Hstatus line"}, "a\nb\nc\n"},
      {"a wide character across the edge is a blank", {"123456789\xe4\xb8\xad"}, "123456789\n\n\n"},
      {"changes in pieces", {"one\r\ntwo\r\nthree", "\x1b[1;1Hnew", "\x1b[2;1H\x1b[K", "\x1b[3;3HX"}, "new\n\nthXee\n"},
      {"a clear", {"full\r\nrows\r\nhere", "\x1b[H\x1b[2Jafter"}, "after\n\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devhost::Screen session(40, 12, 0);
    devhost::Screen terminal(10, 3, 0);
    devhost::ScreenView view;
    for (const std::string& piece : c.pieces) {
      session.feed(piece);
      terminal.feed(view.update(session, 10, 3));
    }
    EXPECT_EQ(firstRows(terminal, 3), c.want);
  }
}

TEST(ScreenViewTest, WritesOnlyWhatChangedAndHidesACursorOutsideIt) {
  devhost::Screen session(40, 12, 0);
  devhost::ScreenView view;
  session.feed("top\r\nmiddle\r\nbottom");
  (void)view.update(session, 10, 3);
  // The cursor moves below the view: nothing is redrawn, the cursor hidden.
  session.feed("\x1b[8;1H");
  EXPECT_EQ(view.update(session, 10, 3), "\x1b[?25l");
  // One row changes: that row alone, then the cursor where it is.
  session.feed("\x1b[2;1HMID");
  EXPECT_EQ(view.update(session, 10, 3), "\x1b[2;1HMIDdle\x1b[K\x1b[2;4H\x1b[?25h");
  // Keys and the mouse depend on the modes a program sets: they follow.
  session.feed("\x1b[?1h\x1b[?1000h\x1b[?1006h");
  EXPECT_EQ(view.update(session, 10, 3), "\x1b[?1h\x1b[?1000h\x1b[?1006h\x1b[2;4H\x1b[?25h");
}

}  // namespace
