// Character widths as the shell counts them. A shell's line editor (and
// every program in the session) measures text with glibc's wcwidth; the
// emulator library has tables of its own, older for the newer emoji and
// scripts of the supplementary plane, so the model's cursor would go out
// of step with the program's after such a character.
//
// Where the two disagree for a character of that plane, the model is fed
// a stand-in of the right width instead: a wide one from the third plane
// (unassigned there, and wide in the library's table) or a narrow one
// from the private use plane, at the same offset within its plane. The
// cells are read back through original(), which turns a stand-in into
// the character it stands for. The library and glibc agree on the basic
// plane, so only four-byte UTF-8 sequences are looked at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace devhost {

class WideChars {
 public:
  // Output with stand-ins in place of the characters whose width the
  // library gets wrong. A sequence cut at the end of a chunk is kept for
  // the next one. Returns `bytes` itself when nothing changes.
  std::string_view translate(std::string_view bytes);

  // The character a cell's code point stands for.
  static uint32_t original(uint32_t cp);

 private:
  std::string out_;
  std::string partial_;  // the start of a four-byte sequence cut at the end of a chunk
};

}  // namespace devhost
