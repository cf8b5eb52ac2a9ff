#include "devhost/term/screen_reset.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

namespace devhost {

namespace {

// Leaving the alternate screen of 1049, then that of 47 and 1047 (a no-op
// on the main screen), the scroll region (resetting it homes the cursor,
// hence the save and restore around it), normal cursor keys and keypad,
// autowrap and insert mode as at start, the cursor shown, every mouse mode
// and encoding, focus reporting and bracketed paste off, and plain colours
// and attributes.
constexpr std::string_view kLeave1049 = "\x1b[?1049l";
constexpr std::string_view kReset =
    "\x1b[?1049l"
    "\x1b[?1047l"
    "\x1b"
    "7\x1b[r\x1b"
    "8"
    "\x1b[?1l\x1b>"
    "\x1b[?7h\x1b[4l"
    "\x1b[?25h"
    "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l"
    "\x1b[?1004l"
    "\x1b[?2004l"
    "\x1b[0m";
static_assert(kReset.starts_with(kLeave1049));

constexpr std::string_view kSaveTitle = "\x1b[22;0t";
constexpr std::string_view kRestoreTitle = "\x1b[23;0t";

enum Shown : int { kNotShown, kShown, kShown1049 };
std::atomic<int> gShown{kNotShown};
std::atomic<bool> gTitleSaved{false};

void writeAll(std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the terminal has gone, or will not take it now
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void screenShown(bool alternate1049) { gShown = alternate1049 ? kShown1049 : kShown; }

void saveTitle() {
  if (gTitleSaved.exchange(true)) return;
  writeAll(kSaveTitle);
}

void resetScreen() {
  const int shown = gShown.exchange(kNotShown);
  const bool title = gTitleSaved.exchange(false);
  const int saved = errno;
  if (shown != kNotShown) writeAll(shown == kShown1049 ? kReset : kReset.substr(kLeave1049.size()));
  if (title) writeAll(kRestoreTitle);
  errno = saved;
}

}  // namespace devhost
