// Bytes written to the main screen open the line, and so does a sequence
// that moves the cursor to another line (or clears the screen): where on
// that line it is, is not known. Only a line feed (or a full reset) starts a
// fresh line. Strings such as a window title, the bell and mode changes draw
// nothing and leave the line as it was; so does all output while the
// alternate screen shows.
#include "devhost/term/screen_modes.h"

namespace devhost {

void ScreenModes::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (scanner_.betweenSequences()) {
      // Text up to the next sequence, at once: most output is nothing else.
      const size_t esc = bytes.find('\x1b');
      text(bytes.substr(0, esc));
      if (esc == std::string_view::npos) return;
      bytes.remove_prefix(esc);
    }
    const char c = bytes.front();
    bytes.remove_prefix(1);
    switch (scanner_.step(c)) {
      case EscapeScanner::Byte::Text: text(std::string_view(&c, 1)); break;
      case EscapeScanner::Byte::EscapeFinal: escapeFinal(c); break;
      case EscapeScanner::Byte::CsiFinal: csiFinal(c); break;
      case EscapeScanner::Byte::Sequence: break;
    }
  }
}

// Of a run of text, only its last byte that is not the bell (which draws
// nothing) tells where the line stands.
void ScreenModes::text(std::string_view run) {
  const size_t last = run.find_last_not_of('\x07');
  if (last != std::string_view::npos) mainLine(run[last] != '\n');
}

void ScreenModes::escapeFinal(char c) {
  // ESC # 8 fills the screen; character sets are written to the line.
  if (!scanner_.sequence().empty()) return mainLine(true);
  switch (c) {
    case 'c':  // full reset: screen cleared, cursor home
      alternate_ = 0;
      lineOpen_ = false;
      return;
    case 'E': return mainLine(false);  // next line
    case '8':                          // restore cursor, index, reverse index
    case 'D':
    case 'M': return mainLine(true);
    default: return;
  }
}

void ScreenModes::csiFinal(char c) {
  if (scanner_.tooLong()) return mainLine(true);
  const std::string_view seq = scanner_.sequence();
  const char lead = seq.empty() ? '\0' : seq.front();
  if (lead == '?') {
    if (c == 'h' || c == 'l') eachParameter(seq.substr(1), [&](int mode) { privateMode(mode, c == 'h'); });
    return;
  }
  // Other private forms ask or tell the terminal things (device attributes,
  // key modifier modes) and draw nothing; nor does a soft reset. Every other
  // sequence draws on the line or moves the cursor off its start.
  if (lead == '>' || lead == '<' || lead == '=' || (c == 'p' && seq == "!")) return;
  mainLine(true);
}

void ScreenModes::privateMode(int mode, bool on) {
  switch (mode) {
    case 47:
    case 1047:
    case 1049:
      if (on) {
        if (alternate_ == 0) alternate_ = mode;
      } else {
        // Only 1049 puts the cursor back where it was on the main screen.
        const bool cursorBack = mode == 1049 && alternate_ == 1049;
        alternate_ = 0;
        if (!cursorBack) mainLine(true);
      }
      return;
    case 6:     // origin mode homes the cursor
    case 1048:  // saves or restores the cursor
      if (mode == 6 || !on) mainLine(true);
      return;
    default: return;
  }
}

// Output on the alternate screen leaves the main screen's line alone.
void ScreenModes::mainLine(bool open) {
  if (alternate_ == 0) lineOpen_ = open;
}

bool ScreenModes::lineOpen() const {
  // Leaving the alternate screen of 47 or 1047 leaves the cursor where the
  // program had it.
  if (alternate_ == 47 || alternate_ == 1047) return true;
  return lineOpen_;
}

}  // namespace devhost
