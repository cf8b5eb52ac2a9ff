// Putting the screen of the local terminal back as it was found, on every way
// out of a session: detaching, the shell's end, the plugin's death, a request
// to end by signal, a crash.
//
// A program in the session may have left the terminal on the alternate
// screen, with the cursor hidden, cursor-key or keypad mode on, mouse or
// focus reporting on, bracketed paste on, a scroll region, autowrap off or
// odd colours. The reset writes what switches all of that off. Most of it is
// harmless when a mode is off already, so it is always written; leaving the
// alternate screen of mode 1049 also moves the cursor back where it was
// before, which is right only when the terminal is on that screen, so that
// part is written only when the output shown says so (screen_modes.h).
//
// The reset is written at most once per showing: the bridge marks the
// terminal shown after each piece of output, and the reset clears the mark.
// It is one write of a constant string, safe in a signal handler; so is
// taking back a saved title, which the reset does whether or not output
// was shown since.
#pragma once

namespace devhost {

// Saves the terminal's title on its stack (xterm's CSI 22;0t), before a
// session is shown: the titles its programs set then go with the next
// reset, which takes the saved one back (CSI 23;0t). A terminal without
// the stack ignores both.
void saveTitle();

// Session output has reached the terminal; `alternate1049`: the terminal
// is on the alternate screen of mode 1049 now.
void screenShown(bool alternate1049);

// Writes the reset to standard output if the terminal was shown output
// since the last reset. Async-signal-safe; keeps errno.
void resetScreen();

}  // namespace devhost
