// The pseudo-terminal device, the lowest layer of a terminal session: open a
// Linux master/slave pair, issue control requests, wait for readiness with
// poll (any descriptor number), and drain whatever output the master holds
// without ever blocking.
//
// All master I/O goes through the raw descriptor number, which stays in
// non-blocking mode; a readiness wait always comes first, and the
// non-blocking mode turns a lost race between readiness and the read or
// write into EAGAIN instead of a hang. Nothing here keeps state or locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace terminal {

// A freshly opened pair. The caller owns both files; startSession consumes
// the pair (closeSlave on success, close on failure). Closing through UniqueFd
// makes a second close harmless.
struct PTYPair {
  base::UniqueFd master;
  int masterFD = -1;  // every wait, read, write and request on the master uses it
  base::UniqueFd slave;

  // Closes master, then slave, whichever are present.
  void close();
  // Closes the slave only; the master stays open.
  void closeSlave();
};

// Opens "/dev/ptmx" and its slave, both O_RDWR|O_NOCTTY|O_CLOEXEC, unlocks
// the slave and makes the master non-blocking. Errors wrap the system error
// ("打开 /dev/ptmx: <cause>", "解锁 PTY: <cause>", "读取从端编号: <cause>",
// "打开 <slave path>: <cause>", "设置 master 非阻塞: <cause>") and leave
// nothing open.
base::Result<PTYPair> openPTY();
// openPTY with another multiplexer path, so that tests can make it fail.
base::Result<PTYPair> openPTYAt(std::string_view ptmx);

// One SYS_ioctl call; a negative descriptor gives EBADF without a call.
// Errors are the bare system error.
base::Status ioctl(int fd, unsigned long request, void* arg);

// TIOCSWINSZ with rows, cols and zero pixel sizes; counts are stored in 16
// bits (callers pass 1..1000). The bare system error on failure.
base::Status setWinsize(int fd, int64_t cols, int64_t rows);

// Waits until fd is readable (write false) or writable (write true), at most
// timeoutNs (rounded up to whole microseconds; 0 polls). Returns whether it
// became ready; a hang-up or error condition counts as ready. A negative
// descriptor fails with EBADF before any call, one that is not open with
// EBADF after it; an interrupting signal gives not-ready with no error.
base::Result<bool> waitFD(int fd, bool write, int64_t timeoutNs);

struct PTYRead {
  std::string data;
  bool eof = false;  // the slave side is gone: no output will ever follow
};

// Drains at most max bytes of ready output without waiting. EIO (or a zero
// read) is the end of output and returns what was gathered with eof set;
// other failures wrap ErrPTYIO ("<ErrPTYIO>: 等待可读: <error text>",
// "<ErrPTYIO>: 读取 PTY: <errno text>") and
// drop what this call had gathered.
base::Result<PTYRead> readPTY(int fd, int64_t max);

}  // namespace terminal
