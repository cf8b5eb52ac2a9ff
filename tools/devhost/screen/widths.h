// Character widths as the shell counts them. A shell's line editor (and
// every program in the session) measures text with glibc's wcwidth, so the
// model does too, or its cursor would go out of step with the program's
// after a character the two tables disagree on. ZWJ sequences come out as
// glibc counts them: each character its own width, the joiner none.
//
// The table is built once per process, from glibc in a UTF-8 locale of the
// building thread's own (the process's locale stays as it is), two bits a
// code point.
#pragma once

#include <cstdint>

namespace devhost::screen {

// 0 for a mark that joins the character before it, 1 or 2 for a character
// that takes that many cells, -1 for a control (C0, DEL, C1) that is never
// drawn. A printable code point that glibc does not know (unassigned, or
// beyond its tables) takes one cell, as the line editors count it.
int charWidth(char32_t cp);

}  // namespace devhost::screen
