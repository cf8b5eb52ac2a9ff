// The self-pipe is non-blocking on both ends: a handler never blocks on a
// full pipe (one pending byte is as good as many), and draining stops when
// it is empty.
#include "devhost/cli/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "devhost/term/localterm.h"

namespace devhost {

namespace {

int gPipe[2] = {-1, -1};
std::atomic<int> gTerminate{0};
std::atomic<bool> gResized{false};

void wake() {
  const int saved = errno;
  const char b = 1;
  ssize_t ignored = ::write(gPipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

void onTerminate(int sig) {
  restoreFromSignal();
  int none = 0;
  if (!gTerminate.compare_exchange_strong(none, sig)) ::_exit(128 + sig);
  wake();
}

void onWinch(int) {
  gResized = true;
  wake();
}

void onCrash(int sig) {
  restoreFromSignal();
  // SA_RESETHAND has put the default action back and SA_NODEFER lets the
  // signal through at once: this ends the process, also when the signal
  // was sent rather than caused by a fault.
  (void)::raise(sig);
}

base::Status handle(int sig, void (*fn)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  if (::sigaction(sig, &sa, nullptr) != 0) return base::fail(base::prefix("sigaction", base::Error::sys(errno)));
  return {};
}

}  // namespace

base::Status installSignalHandlers() {
  if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return base::fail(base::prefix("pipe", base::Error::sys(errno)));
  // SA_RESTART keeps plain reads and writes going; the loop's poll still
  // wakes up through the pipe.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    if (auto st = handle(sig, onTerminate, SA_RESTART); !st) return st;
  if (auto st = handle(SIGWINCH, onWinch, SA_RESTART); !st) return st;
  if (auto st = handle(SIGPIPE, SIG_IGN, 0); !st) return st;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
    if (auto st = handle(sig, onCrash, SA_RESETHAND | SA_NODEFER); !st) return st;
  return {};
}

int signalFd() { return gPipe[0]; }

SignalEvents takeSignals() {
  char buf[64];
  while (::read(gPipe[0], buf, sizeof buf) > 0) {
  }
  SignalEvents ev;
  ev.resized = gResized.exchange(false);
  ev.terminate = gTerminate.load();
  return ev;
}

int terminateRequested() { return gTerminate.load(); }

void dieBySignal(int sig) {
  restoreFromSignal();
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  (void)::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace devhost
