// Linux pseudo-terminals through /dev/ptmx, with poll-based readiness.
//
// Readiness waits use ppoll rather than select: a select set holds only
// descriptors 0..1023, and a plugin started with many inherited descriptors
// gets master numbers above that. ppoll takes any number and a timespec, so
// the wait keeps its microsecond rounding (poll's millisecond time-out would
// turn 1 ns into 1 ms).
#include "terminal/pty_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <fmt/format.h>

#include "terminal/types.h"

namespace terminal {
namespace {

constexpr int kOpenFlags = O_RDWR | O_NOCTTY | O_CLOEXEC;

// A read's buffer starts at what a pty's buffers hold (~64 KiB), or at the
// room it already has, and doubles while the device keeps giving, up to the
// read's maximum: most reads find far less than a maximum of a MiB, and
// memory that is reserved but never filled still costs its allocation and
// its cache lines.
constexpr size_t kFirstReadBytes = 64 << 10;

// Grows s to n bytes, keeping what it holds, without zeroing the new room.
void growUninit(std::string& s, size_t n) {
  s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
}

Result<int> openDevice(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), kOpenFlags, 0);
    if (fd >= 0) return fd;
    if (errno != EINTR) return base::fail(base::pathError("open", path, errno));
  }
}

Status setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return base::fail(Error::sys(errno));
  return {};
}

}  // namespace

void PTYPair::close() {
  master.reset();
  slave.reset();
}

void PTYPair::closeSlave() { slave.reset(); }

Result<PTYPair> openPTY() { return openPTYAt("/dev/ptmx"); }

Result<PTYPair> openPTYAt(std::string_view ptmx) {
  const std::string ptmxPath(ptmx);
  auto m = openDevice(ptmxPath);
  if (!m) return base::fail(base::prefix("打开 " + ptmxPath, m.error()));
  PTYPair pair;
  pair.master = base::UniqueFd(*m);
  pair.masterFD = *m;

  int unlock = 0;
  if (auto s = ioctl(pair.masterFD, TIOCSPTLCK, &unlock); !s) return base::fail(base::prefix("解锁 PTY", s.error()));
  unsigned int number = 0;
  if (auto s = ioctl(pair.masterFD, TIOCGPTN, &number); !s) return base::fail(base::prefix("读取从端编号", s.error()));

  const std::string slavePath = fmt::format("/dev/pts/{}", number);
  auto sl = openDevice(slavePath);
  if (!sl) return base::fail(base::prefix("打开 " + slavePath, sl.error()));
  pair.slave = base::UniqueFd(*sl);

  if (auto s = setNonBlocking(pair.masterFD); !s) return base::fail(base::prefix("设置 master 非阻塞", s.error()));
  return pair;
}

Status ioctl(int fd, unsigned long request, void* arg) {
  if (fd < 0) return base::fail(Error::sys(EBADF));
  if (::syscall(SYS_ioctl, fd, request, arg) != 0) return base::fail(Error::sys(errno));
  return {};
}

Status setWinsize(int fd, int64_t cols, int64_t rows) {
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  return ioctl(fd, TIOCSWINSZ, &ws);
}

Result<bool> waitFD(int fd, bool write, int64_t timeoutNs) {
  // poll would skip a negative descriptor and sit out the whole time-out.
  if (fd < 0) return base::fail(Error::sys(EBADF));
  struct pollfd p {};
  p.fd = fd;
  p.events = write ? POLLOUT : POLLIN;

  const int64_t t = timeoutNs + 999;
  struct timespec ts {};
  ts.tv_sec = t / 1'000'000'000;
  ts.tv_nsec = (t % 1'000'000'000) / 1000 * 1000;  // whole microseconds
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  const int n = ::ppoll(&p, 1, &ts, nullptr);
  if (n < 0) {
    // A signal ends the wait early; callers treat it as "not yet" and retry
    // on their own schedule.
    if (errno == EINTR) return false;
    return base::fail(Error::sys(errno));
  }
  // A descriptor that is not open comes back flagged, not as a failure.
  if (n > 0 && (p.revents & POLLNVAL) != 0) return base::fail(Error::sys(EBADF));
  // A hang-up or error counts as ready: the read or write that follows
  // reports it (EIO on a master whose slave side is gone).
  return n > 0;
}

Result<PTYRead> readPTY(int fd, int64_t max) {
  PTYRead out;
  auto eof = readPTYInto(fd, out.data, max);
  if (!eof) return base::fail(eof.error());
  out.eof = *eof;
  return out;
}

Result<bool> readPTYInto(int fd, std::string& out, int64_t max) {
  if (max <= 0) return false;
  // One wait, before the first read: it checks the descriptor and tells an
  // idle master from a busy one. Later reads need none, since the master is
  // non-blocking and a read that finds the line discipline empty first has
  // the kernel move what the writer queued (n_tty_read flushes the pty's
  // buffer itself), so it returns EAGAIN only when nothing is left. A poll
  // before each read only paid that flush a second time.
  auto ready = waitFD(fd, false, 0);
  if (!ready) return base::fail(base::wrap(ErrPTYIO, "等待可读: " + ready.error().text()));
  if (!*ready) return false;
  return appendPTY(fd, out, max);
}

Result<bool> appendPTY(int fd, std::string& out, int64_t max) {
  if (max <= 0) return false;
  const size_t start = out.size();
  const size_t limit = start + static_cast<size_t>(max);
  size_t filled = start;
  while (filled < limit) {
    // Room: what the buffer already has, else what this call got so far
    // once more (at least kFirstReadBytes).
    if (filled == out.size())
      growUninit(out, std::min(limit, std::max(out.capacity(), filled + std::max(filled - start, kFirstReadBytes))));
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n > 0) {
      filled += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) break;
    // EIO on a Linux master is the hang-up of the slave: the normal end.
    if (n == 0 || errno == EIO) {
      out.resize(filled);
      return true;
    }
    const int err = errno;
    out.resize(start);
    return base::fail(base::wrap(ErrPTYIO, "读取 PTY: " + base::errnoText(err)));
  }
  out.resize(filled);
  return false;
}

}  // namespace terminal
