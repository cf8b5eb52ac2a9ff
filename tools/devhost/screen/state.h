// A terminal's state, as the parser (parser.h) drives it: the main screen
// with its scrollback and the alternate screen (grid.h), the cursor with
// its pending wrap, the pen, the character sets, the saved cursors (DECSC's
// and 1049's), the scroll region, the tab stops, the modes a program sets,
// the title and the icon name.
//
// Where terminals differ, it does as tmux does, the terminal a redraw is
// checked against: a pending wrap survives LF, HT and edits at the margin
// (the cursor is then just past the last column); the lines a region
// scrolls off its top, and those ED 2 and RIS clear, go to the scrollback; REP
// repeats only an ASCII character printed just before it; IL and DL
// outside the region reach the screen's bottom; DECSTBM homes to the top
// left; one DECSC slot serves both screens; a ZWJ sequence is one cell, of
// its first character's width (print()). Other widths are glibc's, and CHT
// is kept.
//
// The model answers nothing: queries (DA, DSR, DECRQM, OSC queries...) are
// read and dropped. Whatever it keeps from a program's strings (the title,
// the icon name) is kept without control characters, so that drawing it
// again sends none: C0 controls are left out, and a string with DEL, a C1
// control or bytes that are not UTF-8 is dropped whole, as tmux drops it.
//
// draw() (writer.cpp) writes the bytes that bring a terminal in its
// initial state to this state; difference() (compare.cpp) says where two
// states differ, for the round trip that checks it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "devhost/screen/grid.h"
#include "devhost/screen/params.h"
#include "devhost/screen/parser.h"
#include "devhost/screen/pen.h"

namespace devhost::screen {

struct Cursor {
  int x = 0, y = 0;
  bool pending = false;  // the last column written: the next character wraps first
  bool operator==(const Cursor&) const = default;
};

// G0 and G1, each ASCII or DEC special graphics, and which one GL is.
struct Charsets {
  bool g0Graphics = false, g1Graphics = false, shifted = false;
  bool operator==(const Charsets&) const = default;
  bool graphics() const { return shifted ? g1Graphics : g0Graphics; }
};

// What DECSC keeps, one for both screens as in tmux; DECRC with nothing
// saved restores these defaults.
struct Saved {
  Cursor cursor;
  Pen pen;
  bool origin = false;
  Charsets charsets;
  bool operator==(const Saved&) const = default;
};

// What 1049 keeps apart from DECSC, to come back to when the alternate
// screen is left by 1049 (even after it was left by 47 or 1047, as tmux
// does): the cursor and the pen.
struct AltSaved {
  bool set = false;
  int x = 0, y = 0;
  Pen pen;
  bool operator==(const AltSaved&) const = default;
};

struct Modes {
  bool insert = false;        // IRM
  bool autowrap = true;       // DECAWM
  bool origin = false;        // DECOM
  bool reverse = false;       // DECSCNM
  bool cursorVisible = true;  // DECTCEM
  bool cursorKeys = false;    // DECCKM
  bool keypad = false;        // DECKPAM
  bool focus = false;         // 1004
  bool paste = false;         // 2004
  int cursorStyle = 0;        // DECSCUSR
  int mouse = 0;              // 0 or 9, 1000, 1002, 1003
  int mouseEncoding = 0;      // 0 or 1005, 1006, 1015
  bool operator==(const Modes&) const = default;
};

class State {
 public:
  static constexpr int kMaxSize = 1000;  // columns or rows, as the server allows
  static constexpr size_t kDefaultDrawBudget = 4u << 20;

  State(int cols, int rows, size_t maxHistory);

  int cols() const { return cols_; }
  int rows() const { return rows_; }
  bool alternate() const { return alternate_; }
  const Grid& grid() const { return alternate_ ? alt_ : main_; }
  const Grid& mainGrid() const { return main_; }
  const Cursor& cursor() const { return cursor_; }
  const Pen& pen() const { return pen_; }
  const Modes& modes() const { return modes_; }
  const std::string& title() const { return title_; }

  void resize(int cols, int rows);

  // The bytes that show this state on a terminal of `rows` rows (at least
  // this one's) of the same width, in its initial state with the cursor at
  // the start of a line: scrollback, screen, then everything else. At most
  // about `budget` bytes: scrollback beyond it is left out, oldest first,
  // with a line at the top that says how many lines; the screen is always
  // drawn.
  std::string draw(int rows = 0, size_t budget = kDefaultDrawBudget) const;

  // Empty when the two are the same state, else what differs first.
  std::string difference(const State& other) const;

  // The parser's sink.
  void print(char32_t cp);
  void printAscii(const unsigned char* p, size_t n);
  void control(unsigned char c);
  void escape(const Intermediates& inter, unsigned char final);
  void csi(const Params& p, unsigned char prefix, const Intermediates& inter, unsigned char final);
  void osc(std::string_view payload);

 private:
  Grid& grid() { return alternate_ ? alt_ : main_; }
  Line& line() { return grid().row(cursor_.y); }
  bool wholeScreen() const { return top_ == 0 && bottom_ == rows_ - 1; }

  // Printing.
  void put(char32_t cp, int width);
  void printJoined(char32_t cp, int width);
  void wrap();
  int markCell();
  void addMark(char32_t mark);
  void join(char32_t cp);
  void mendWide(Line& l, int from, int to);

  // Moving.
  void linefeed();
  void reverseIndex();
  void moveTo(int x, int y);          // in absolute cells, kept on the screen
  void moveToRelative(int x, int y);  // CUP and VPA: inside the region under origin mode
  void up(int n);
  void down(int n);
  void tab(int n);
  void backTab(int n);

  // Editing.
  void eraseInLine(int mode);
  void eraseInDisplay(int mode);
  void eraseCells(int from, int to);
  int linesBottom() const;
  void insertLines(int n);
  void deleteLines(int n);
  void insertChars(int n);
  void deleteChars(int n);
  void alignmentTest();
  void repeat(char32_t c, int n);
  void blankRow(Line& l) const;

  // State.
  void setPrivateMode(int mode, bool on);
  void setRegion(const Params& p);
  void saveCursor();
  void restoreCursor();
  void enterAlternate();
  void clearScreen();
  void leaveAlternate();
  void softReset();
  void fullReset();
  void defaultTabs(int from);

  // Drawing (writer.cpp).
  void drawState(std::string& out) const;
  void drawSaved(std::string& out) const;

  int cols_, rows_;
  Grid main_, alt_;
  bool alternate_ = false;
  Cursor cursor_;
  Pen pen_;
  Charsets charsets_;
  Saved saved_;
  AltSaved altSaved_;
  Modes modes_;
  int top_ = 0, bottom_ = 0;  // the scroll region, rows inclusive
  std::vector<bool> tabs_;
  std::string title_, icon_;
  char32_t last_ = 0;     // the ASCII character printed just now, for REP
  bool joining_ = false;  // a joiner waits for the character it joins
};

}  // namespace devhost::screen
