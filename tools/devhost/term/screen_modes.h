// What a session's output has done to the terminal that shows it, as far as
// leaving that terminal and coming back need to know: the modes a
// full-screen program switches on (the alternate screen, cursor-key and
// keypad modes, mouse and focus reporting, bracketed paste, a hidden cursor,
// autowrap off, a scroll region) and the line the cursor is on.
//
// A terminal cannot be asked for most of its modes, so the shell bridge
// follows the output it shows. On the way out (screen_reset.h) it then knows
// whether the alternate screen of mode 1049 must be left, which also puts
// the cursor back: leaving it when not on it would move the cursor to
// wherever an earlier program left it. On reattaching, the terminal was
// reset meanwhile: the modes the session had are set again before its
// output goes on, and the line the cursor was on is written again, so that
// a shell's prompt and what was typed at it are on the screen.
//
// The scanner knows the shape of escape sequences (ESC, CSI, and strings
// such as OSC up to their end), keeps its place across chunks, and acts only
// on the sequences it follows; it never changes the bytes shown.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace devhost {

class ScreenModes {
 public:
  // Takes the next bytes of output, as they are written to the terminal.
  void feed(std::string_view bytes);

  // The sequences that switch on again what the output has switched on and
  // not off, for a terminal whose modes were reset: the alternate screen
  // first, then the scroll region, then the other modes.
  std::string enterSequence() const;
  // The bytes that draw again the line the cursor is on, from its start to
  // the cursor, when the main screen shows and that line can be drawn by
  // writing them again; empty otherwise, also at the start of a line.
  const std::string& currentLine() const;
  // Whether the cursor is not at the start of a line (or where it is, is not
  // known) once the terminal is back on its main screen, so that a message
  // must begin with a line feed.
  bool lineOpen() const;
  // The terminal is on the alternate screen of mode 1049.
  bool alternate1049() const { return alternate_ == 1049; }
  // Output was lost: the line the cursor is on is no longer known.
  void forgetLine();

 private:
  enum class Scan { Text, Escape, Csi, String, StringEscape };
  // The private modes followed one by one, each with the value a terminal
  // starts with.
  struct Flag {
    int mode;
    bool onAtStart;
  };
  static constexpr std::array<Flag, 8> kFlags = {
      {{1, false}, {7, true}, {25, true}, {1004, false}, {1005, false}, {1006, false}, {1015, false}, {2004, false}}};

  void text(char c);
  void escapeFinal(char c);
  void csiFinal(char c);
  void privateModes(bool on);
  void privateMode(int mode, bool on);
  void setFlag(int mode, bool on);
  void appendToLine(std::string_view bytes);
  void lineUnknown();
  void resetModes();

  Scan scan_ = Scan::Text;
  std::string seq_;  // intermediates and parameters of the sequence being read
  bool seqTooLong_ = false;

  int alternate_ = 0;  // 0, or the mode that entered the alternate screen: 47, 1047, 1049
  int mouse_ = 0;      // 0, or the mouse tracking mode: 9, 1000, 1001, 1002, 1003
  bool keypad_ = false;
  std::string region_;  // the parameters of the scroll region set last; empty: none
  std::array<bool, kFlags.size()> flags_ = [] {
    std::array<bool, kFlags.size()> v{};
    for (size_t i = 0; i < kFlags.size(); ++i) v[i] = kFlags[i].onAtStart;
    return v;
  }();

  std::string line_;       // the main screen's line so far, while known
  bool lineKnown_ = true;  // false from a vertical move until the next line feed
};

}  // namespace devhost
