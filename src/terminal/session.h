// A terminal session: one shell on a pseudo-terminal, owned by one client id.
//
// Output is one unbounded byte stream per session. A cursor is a position in
// it (the number of bytes before it); `offset` counts what reads have taken
// of it so far and `tail` keeps the newest tailCap bytes, so a client
// somewhat behind can replay. Reads never wait: they take what the session
// holds at that moment and the client polls again.
//
// While output comes in bulk, the drain thread keeps the master empty
// between reads: it moves output into `pending` (at most drainAhead bytes),
// and a read takes from there first, then from the master. Pending bytes
// are not yet part of the stream as anyone sees it (offset, tail, cursors
// and eof count only what reads took), so a session behaves as if reads
// drained the master themselves; only a writer gets further before the
// terminal makes it wait.
//
// Files: session.cpp (descriptions, ownership, activity, resize), ptyio.cpp
// (the read and write paths), drain.cpp (the drain thread), shell.cpp
// (start, waiter, close); the child process itself comes from base/spawn.h.
//
// Ownership and threads. A Session is shared-owned: the manager holds it
// while it is open and the waiter thread holds it until the shell is gone,
// so a shell that outlives its kills never leaves the waiter with a dangling
// record. The waiter is detached; process exit never waits for it. The
// drain thread holds no reference: hangUp wakes it to end and the
// destructor joins it.
//
// Locks, always in this order: readMu_ (serialises reads and the drain's
// device reads, held across them; guards pending_), fdLease_ (shared by reads and writes while they use fd,
// exclusive while Close closes the master, so no I/O ever reaches a recycled
// descriptor number), then mu_ (short bookkeeping only, never across a wait
// or device I/O; resize makes its one ioctl under it). All three are
// private; a read takes the first two through ReadLocks, whose members are
// locked in that order, and mu_ is only ever the innermost. The manager's
// lock may be held while mu_ is taken, never the reverse.
//
// Closing hangs the terminal up before it kills: the master is closed, the
// kernel sends SIGHUP to the shell, and an interactive shell passes it on to
// its jobs (each in a process group of its own, out of reach of the kills)
// and exits, as after a logout from sshd or tmux. Jobs that ignore the
// hang-up live on. Only then come the kills of the shell's process group.
//
// The shell is reaped only once nothing will signal its pid any more: the
// waiter notices the exit without reaping (the zombie keeps the pid and its
// process group id reserved), records `exited` and fires `done`; the reap
// happens when Close has sent its last kill, or at once if Close finished
// earlier. So every kill reaches the session's own processes and never an
// unrelated process that was given a recycled id.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "terminal/pty_linux.h"
#include "terminal/types.h"
#include "terminal/wire.h"

namespace terminal {

// What one read returns: the bytes, the end flag, the cursor after them and
// whether they came from the replay window. The method layer turns it into
// the wire's ReadResult.
struct OutputChunk {
  std::string data;
  bool eof = false;
  uint64_t cursor = 0;
  bool replay = false;
};

// What one write did: the count stays meaningful when err is set (a partial
// write).
struct WriteOutcome {
  int64_t written = 0;
  Error err;
};

// A one-shot completion signal; waiting after it fired returns at once.
class DoneSignal {
 public:
  void fire() EXCLUDES(mu_);
  // True when fired within d.
  bool waitFor(base::Duration d) EXCLUDES(mu_);
  // True when fired before t.
  bool waitUntil(std::chrono::steady_clock::time_point t) EXCLUDES(mu_);
  bool fired() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

struct SessionStart;  // shell.h

class Session : public std::enable_shared_from_this<Session> {
  struct Token {};

 public:
  // Fixed at creation and read without a lock.
  const std::string id;
  const std::string owner;
  const std::string shell;
  const int64_t pid;
  const int fd;
  const int64_t tailCap;

  // Built only by startSession (shell.h) around the started shell `pid`;
  // the token keeps it that way. Takes the master of start's pair.
  Session(Token, SessionStart start, pid_t pid);
  // Reaps a shell that ended while nobody closed the session (the waiter
  // leaves the zombie for Close); the last owner is the last one to know.
  ~Session();

  // --- read and write paths (ptyio.cpp)

  // Reads at the cursor (absent: the present), at most max (>= 1) bytes. A
  // cursor behind the present is served from the tail without touching the
  // device; one beyond it fails with ErrInvalidArgument, one before the
  // replay window with ErrCursorExpired. ErrSessionClosed once closed.
  Result<OutputChunk> read(std::optional<uint64_t> cursor, int64_t max);
  // The monotonic clock a write measures its budget on; tests pass a fake.
  using MonoClock = std::function<std::chrono::steady_clock::time_point()>;
  // Writes all bytes, holding the caller for at most `budget` by `now`,
  // each wait for writability lasting at most 100 ms. ErrSessionClosed (0
  // bytes) after the shell exited or output ended; ErrTimeout with the
  // count so far when a wait sees the device stay full, or when the time is
  // up with bytes left.
  WriteOutcome write(std::string_view data, const MonoClock& now = std::chrono::steady_clock::now,
                     base::Duration budget = kWriteBudget);

  // The most output the drain holds that no read has taken yet: the largest
  // read, so that one can always be served from memory.
  static constexpr size_t drainAhead = 1 << 20;
  // A read that finds this much on the master wakes the drain: more than
  // the line discipline's buffer, so the writer was held up waiting for
  // the read (a blocked writer leaves 8-13 KiB).
  static constexpr size_t drainWakeBytes = 4 << 10;

  // --- descriptions and bookkeeping (session.cpp)

  // "<ErrNotOwner>（会话 <id> 归属 <owner, quoted>）" unless clientID is the
  // owner.
  Status checkOwner(std::string_view clientID) const;
  Info info() const;
  void markActive(base::Time t);
  base::Time lastActiveTime() const;
  // The present offset and the replay lower bound, read together.
  std::pair<uint64_t, uint64_t> cursorState() const;
  // Stamps activity with t, then describes the session.
  AttachInfo attach(base::Time t);
  void markEOF();
  // TIOCSWINSZ under mu_; ErrSessionClosed (unwrapped) once closed, else
  // "<ErrPTYIO>: 调整窗口: <error text>" when the request fails.
  Status resize(int64_t cols, int64_t rows);
  // True when the terminal is in canonical mode with echo off, the state a
  // program sets while it asks for a password. False once closed.
  bool echoOffCanonical() const;
  // True once the shell has ended.
  bool hasExited() const;

  // --- the process side (shell.cpp)

  // How long a hung-up shell may take to pass the hang-up on and exit before
  // the kills; sessions closed together share one such wait.
  static constexpr std::chrono::milliseconds hangupGrace{200};

  // The first step of Close, for closing several sessions together: marks
  // the session closed, closes the master (which hangs the terminal up) and
  // marks the end of output. Returns at once; later calls do nothing.
  void hangUp();
  // Hangs up, waits until graceEnd for the shell to end, then kills the
  // session's process group and waits up to 3 s (then kills again and waits
  // 1 s more) for the shell to be gone. Runs once; a concurrent second call
  // returns when the first has finished, a later one at once.
  void Close(std::chrono::steady_clock::time_point graceEnd);
  // Close with a grace of its own.
  void Close();
  // Kill rounds Close has sent (1 when the shell was gone after the first).
  int killRounds() const;

 private:
  friend Result<std::shared_ptr<Session>> startSession(SessionStart start);

  // A read's outer locks, taken in the one allowed order by the order of
  // the members: readMu_, then fdLease_ shared. mu_ may follow, never
  // precede them.
  class SCOPED_CAPABILITY ReadLocks {
   public:
    explicit ReadLocks(Session& s) ACQUIRE(s.readMu_) ACQUIRE_SHARED(s.fdLease_) : s_(s) {
      s_.readMu_.lock();
      s_.fdLease_.lock_shared();
    }
    ~ReadLocks() RELEASE() {
      s_.fdLease_.unlock_shared();
      s_.readMu_.unlock();
    }
    ReadLocks(const ReadLocks&) = delete;
    ReadLocks& operator=(const ReadLocks&) = delete;

   private:
    Session& s_;
  };

  // Steps that expect mu_ held by their caller.

  // Serves a cursor below offset from the tail.
  Result<OutputChunk> replayLocked(uint64_t cursor, int64_t max) REQUIRES(mu_);
  // Accounts newly read output (at least one byte). The tail is trimmed in
  // place and its capacity never shrinks.
  void appendTailLocked(std::string_view bytes) REQUIRES(mu_);
  Info infoLocked() const REQUIRES(mu_);
  // One SIGKILL round to the process group, unless the pid was released.
  void killLocked() REQUIRES(mu_);
  void reapLocked() REQUIRES(mu_);

  // The waiter: notices the shell's end, records it and fires done.
  void wait();

  // The drain (drain.cpp). startDrain starts the thread on the first call,
  // readMu_ held, and tells whether there is one; without it (no eventfd, no
  // thread) reads take everything from the master, as they did before there
  // was a drain. stopDrain wakes it to end; neither readMu_ nor mu_ may be
  // held. joinDrain waits for its end.
  bool startDrain() REQUIRES(readMu_);
  void drain() EXCLUDES(readMu_, fdLease_, mu_);
  void stopDrain() EXCLUDES(readMu_, mu_);
  void joinDrain();
  // Puts the first n pending bytes into the empty `data`, which a read of
  // at most max bytes answers with; readMu_ held. Returns true when `data`
  // took the whole buffer, false when the bytes were copied.
  bool takePending(std::string& data, size_t n, size_t max) REQUIRES(readMu_);
  // Drops the first n pending bytes, which a read has taken; readMu_ held.
  void dropPending(size_t n) REQUIRES(readMu_);
  // A read took fromDevice bytes from the master; readMu_ held.
  void noteRead(size_t fromDevice) REQUIRES(readMu_);
  // The master went quiet: the drain sleeps until a read wakes it.
  void rest() EXCLUDES(readMu_);
  // Whether the session is closed, under mu_.
  bool isClosed() const EXCLUDES(mu_);
  void closeNow(std::chrono::steady_clock::time_point graceEnd);

  base::Mutex readMu_ ACQUIRED_BEFORE(fdLease_);
  // Output the drain took from the master that no read has taken yet, in a
  // buffer that keeps its room.
  std::string pending_ GUARDED_BY(readMu_);
  // Whether the drain follows the master; whether a read found bulk output
  // since the drain last went quiet; the drain's wait for being awake and
  // for room in pending_.
  bool drainAwake_ GUARDED_BY(readMu_) = false;
  bool drainCalled_ GUARDED_BY(readMu_) = false;
  bool drainTried_ GUARDED_BY(readMu_) = false;  // startDrain ran
  base::CondVar drainRoom_;
  // Shared while fd is in use, exclusive while hangUp closes master_.
  base::SharedMutex fdLease_ ACQUIRED_BEFORE(mu_);
  base::UniqueFd master_ GUARDED_BY(fdLease_);
  // Guards every field below but done_ and closeOnce_, which guard
  // themselves.
  mutable base::Mutex mu_;
  int64_t cols_ GUARDED_BY(mu_);
  int64_t rows_ GUARDED_BY(mu_);
  base::Time createdAt_ GUARDED_BY(mu_);
  base::Time lastActive_ GUARDED_BY(mu_);
  uint64_t offset_ GUARDED_BY(mu_) = 0;
  std::string tail_ GUARDED_BY(mu_);
  bool eof_ GUARDED_BY(mu_) = false;
  bool exited_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // Process-side bookkeeping beyond the three flags above.
  bool closeFinished_ GUARDED_BY(mu_) = false;  // Close sent its last kill
  bool reaped_ GUARDED_BY(mu_) = false;         // pid released to the system: never signal it again
  int killRounds_ GUARDED_BY(mu_) = 0;
  DoneSignal done_;
  std::once_flag closeOnce_;
  // Readable once the drain is to end; its wait on the master watches it.
  // Both are set once, by startDrain under readMu_, before the drain runs;
  // the destructor joins it.
  base::UniqueFd drainWake_;
  std::thread drainer_;
};

}  // namespace terminal
