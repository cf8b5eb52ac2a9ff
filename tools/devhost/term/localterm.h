// The local terminal of the person running tirn-devhost: its window size,
// and raw mode while a session is attached.
//
// Raw mode hands every key to the remote shell (Ctrl-C and Ctrl-Z included,
// so the terminal raises no signals), echoes nothing locally and leaves the
// output bytes alone. The settings found at start are restored on every way
// out: by restore(), by the destructor, and by restoreFromSignal(), which a
// signal handler may call; each also resets the screen state that shown
// output may have changed (screen_reset.h). Only one LocalTerminal exists
// at a time.
#pragma once

#include <string_view>

#include <termios.h>

#include "base/error.h"

namespace devhost {

struct WindowSize {
  int cols = 0;
  int rows = 0;
};

// The largest window side the plugin takes for a session.
inline constexpr int kMaxWindowCells = 1000;

// The window size of the terminal on `fd`, each side at most
// kMaxWindowCells (a wider or taller window gets a session of that size
// rather than none); {0, 0} when `fd` is no terminal or the size is unknown.
WindowSize windowSize(int fd);

class LocalTerminal {
 public:
  // Remembers the current settings of `fd`, which must be a terminal.
  static base::Result<LocalTerminal> open(int fd);

  LocalTerminal(LocalTerminal&& o) noexcept;
  LocalTerminal& operator=(LocalTerminal&&) = delete;
  LocalTerminal(const LocalTerminal&) = delete;
  // Restores the settings found at open.
  ~LocalTerminal();

  // Switches to raw mode; nothing happens when it is on already. Keys typed
  // ahead stay for the next read.
  base::Status makeRaw();
  // Resets the screen if output was shown, and goes back to the settings
  // found at open; harmless when not raw.
  void restore();
  bool raw() const;
  int fd() const { return fd_; }

 private:
  explicit LocalTerminal(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Resets the screen if output was shown, and restores the saved settings if
// raw mode is on. Async-signal-safe; keeps errno.
void restoreFromSignal();

// Whether the terminal on `fd` has hung up: its far side is gone, and the
// kernel answers every request on it with EIO. False for a descriptor that
// is no terminal.
bool hungUp(int fd);

// Writes all of `data` to standard output, waiting out a full non-blocking
// descriptor. Fails with the system error: EPIPE when nobody reads it any
// more (a closed pipe), ENOSPC for a full disk, and so on.
base::Status writeStdout(std::string_view data);

}  // namespace devhost
