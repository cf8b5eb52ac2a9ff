// The saved settings live in globals because a signal handler must reach
// them: it can restore the terminal before anything else happens, even
// while the main loop waits on the plugin.
#include "devhost/term/localterm.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "devhost/term/screen_reset.h"

namespace devhost {

namespace {

termios gSaved{};
std::atomic<int> gFd{-1};
std::atomic<bool> gRaw{false};

}  // namespace

WindowSize windowSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return {std::min<int>(ws.ws_col, kMaxWindowCells), std::min<int>(ws.ws_row, kMaxWindowCells)};
}

base::Result<LocalTerminal> LocalTerminal::open(int fd) {
  if (::tcgetattr(fd, &gSaved) != 0) return base::fail(base::prefix("terminal settings", base::Error::sys(errno)));
  gFd = fd;
  return LocalTerminal(fd);
}

LocalTerminal::LocalTerminal(LocalTerminal&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

LocalTerminal::~LocalTerminal() {
  if (fd_ < 0) return;
  restore();
  gFd = -1;
}

base::Status LocalTerminal::makeRaw() {
  if (gRaw) return {};
  termios t = gSaved;
  ::cfmakeraw(&t);
  // Blocking reads of one byte at least: the loop only reads after poll
  // said there is something.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // Mark raw first: a signal arriving between the two steps then restores.
  // TCSADRAIN, not TCSAFLUSH: keys typed ahead belong to the shell.
  gRaw = true;
  if (::tcsetattr(fd_, TCSADRAIN, &t) != 0) {
    const int e = errno;
    gRaw = false;
    return base::fail(base::prefix("raw mode", base::Error::sys(e)));
  }
  return {};
}

void LocalTerminal::restore() {
  resetScreen();
  if (!gRaw.exchange(false)) return;
  // TCSADRAIN: output already sent to the terminal is shown in raw mode's
  // terms before the settings change back.
  while (::tcsetattr(fd_, TCSADRAIN, &gSaved) != 0 && errno == EINTR) {
  }
}

bool LocalTerminal::raw() const { return gRaw; }

void restoreFromSignal() {
  const int saved = errno;
  resetScreen();
  const int fd = gFd.load();
  if (fd >= 0 && gRaw.exchange(false)) ::tcsetattr(fd, TCSANOW, &gSaved);
  errno = saved;
}

bool hungUp(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) != 0 && errno == EIO;
}

base::Status writeStdout(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return base::fail(base::Error::sys(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace devhost
