// What a session's output has done to the terminal that shows it, as far as
// leaving that terminal needs to know: whether it is on the alternate screen,
// and of which mode, and whether the cursor is at the start of a line.
//
// A terminal cannot be asked for most of its modes, so the shell bridge
// follows the output it shows. On the way out (screen_reset.h) it then knows
// whether the alternate screen of mode 1049 must be left, which also puts
// the cursor back: leaving it when not on it would move the cursor to
// wherever an earlier program left it. A message the bridge writes begins on
// a line of its own.
//
// The output is read with the escape-sequence scanner the server uses too
// (common/escape_scanner.h); only the sequences that switch screens or move
// the cursor to another line are acted on, and the bytes shown never change.
#pragma once

#include <string_view>

#include "devhost/common/escape_scanner.h"

namespace devhost {

class ScreenModes {
 public:
  // Takes the next bytes of output, as they are written to the terminal.
  void feed(std::string_view bytes);

  // Whether the cursor is not at the start of a line (or where it is, is not
  // known) once the terminal is back on its main screen, so that a message
  // must begin with a line feed.
  bool lineOpen() const;
  // The terminal is on the alternate screen of mode 1049.
  bool alternate1049() const { return alternate_ == 1049; }
  // Output was lost: where the cursor is, is no longer known.
  void forgetLine() { lineOpen_ = true; }

 private:
  void text(std::string_view run);
  void escapeFinal(char c);
  void csiFinal(char c);
  void privateMode(int mode, bool on);
  void mainLine(bool open);

  EscapeScanner scanner_;
  int alternate_ = 0;  // 0, or the mode that entered the alternate screen: 47, 1047, 1049
  // The cursor is not at the start of the main screen's line, or the output
  // moved it to a line whose start it cannot tell.
  bool lineOpen_ = false;
};

}  // namespace devhost
