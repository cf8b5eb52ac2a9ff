// The terminal modes a program switches on that a screen model must hand on
// to a terminal that starts showing it: the alternate screen, cursor-key
// and keypad modes, mouse tracking and its encodings, focus reporting,
// bracketed paste, autowrap, origin and insert modes, and the scroll
// region. The emulator library (screen.h) keeps them to itself, so this
// scanner follows the same output beside it.
//
// It reads the output with the escape-sequence scanner the shell bridge
// uses too (common/escape_scanner.h) and acts only on the sequences that set
// these modes. It also says where in a chunk the alternate screen is
// entered, so that the model can keep the main screen as it was just before.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "devhost/common/escape_scanner.h"

namespace devhost {

class TermModes {
 public:
  // Takes the next bytes of output. `enteringAlternate(i)` is called when
  // the byte at index i of `bytes` is the last of a sequence that enters
  // the alternate screen from the main one, before the modes change.
  void feed(std::string_view bytes, const std::function<void(size_t)>& enteringAlternate);

  bool alternate() const { return alternate_; }
  // The sequences that set again, on a terminal in its initial state, the
  // modes this output has changed, all but the alternate screen and the
  // scroll region (which the caller draws in their place).
  std::string modesSequence() const;
  // The scroll region's top and bottom rows (1-based), when one is set.
  bool region(int& top, int& bottom) const;
  bool originMode() const { return origin_; }
  bool insertMode() const { return insert_; }
  bool autowrap() const { return autowrap_; }
  // Resizing drops the region, as terminals do.
  void resized() { top_ = bottom_ = 0; }

 private:
  void escapeFinal(char c);
  void csiFinal(char c, size_t at, const std::function<void(size_t)>& enteringAlternate);
  void privateMode(int mode, bool on, size_t at, const std::function<void(size_t)>& enteringAlternate);
  void reset(bool full);

  EscapeScanner scanner_;

  bool alternate_ = false;
  bool cursorKeys_ = false;
  bool keypad_ = false;
  int mouse_ = 0;     // 0, or the tracking mode: 9, 1000, 1001, 1002, 1003
  int encoding_ = 0;  // 0, or the mouse encoding: 1005, 1006, 1015
  bool focus_ = false;
  bool paste_ = false;
  bool autowrap_ = true;
  bool origin_ = false;
  bool insert_ = false;
  int top_ = 0, bottom_ = 0;  // the region; 0 when none is set
};

}  // namespace devhost
