// The small shared pieces of the terminal package: the manager's settings
// and their normalisation, the nine sentinel errors every terminal failure
// wraps, the validators for client ids, window sizes and shells, the session
// id generator, the login-flag rule and the request context.
//
// Validators are pure: they report the first rule that fails, and every
// message is the wrapped sentinel's text, ": ", then the detail.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "terminal/wire.h"

namespace terminal {

using base::Error;
using base::Result;
using base::Status;

// The rule of every bounded setting and count: zero or negative takes the
// default, above `max` takes `max`.
int64_t bounded(int64_t v, int64_t def, int64_t max);

// The limit a history query applies to the one it is asked for: 50 for 0
// or less, at most 200 (the constants are part of the wire, wire.h).
inline int64_t historyQueryLimit(int64_t limit) { return bounded(limit, kDefaultHistoryLimit, kMaxHistoryLimit); }

// Settings of the command history store; normalised by
// normalizeHistoryOptions (history.h).
struct HistoryOptions {
  std::string Dir;
  int64_t MaxEntries = 0;
  int64_t MaxEntryBytes = 0;
  int64_t MaxSessions = 0;
  bool Disabled = false;
  base::Duration Debounce{0};
};

// Settings of the session manager; normalizeOptions fills the defaults.
struct Options {
  int64_t MaxSessions = 0;
  base::Duration IdleTimeout{0};
  int64_t ReadChunk = 0;
  std::string Shell;
  int64_t ReplayBytes = 0;
  std::string HomeDir;
  HistoryOptions History;
  // The most one write may hold its caller (kWriteBudget when zero or
  // longer); shorter for tests only.
  base::Duration WriteBudget{0};
};

// The most a write to a session holds its caller: 64 rounds of 100 ms
// (ptyio.cpp says why).
inline constexpr base::Duration kWriteBudget = std::chrono::milliseconds(6400);

extern const Error ErrInvalidArgument;  // "terminal: 参数非法"
extern const Error ErrSessionNotFound;  // "terminal: 会话不存在"
extern const Error ErrSessionClosed;    // "terminal: 会话已关闭"
extern const Error ErrTimeout;          // "terminal: 操作超时"
extern const Error ErrPTYIO;            // "terminal: PTY 读写失败"
extern const Error ErrSessionLimit;     // "terminal: 会话数已达上限"
extern const Error ErrPTYUnsupported;   // "terminal: 当前平台不支持 PTY"
extern const Error ErrNotOwner;         // "terminal: 会话不属于当前调用方"
extern const Error ErrCursorExpired;    // "terminal: 读游标已过期"

// The request context: a deadline on the monotonic clock, or none.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool cancelled = false;
  static Context withTimeout(std::chrono::nanoseconds d) {
    return Context{std::chrono::steady_clock::now() + d, false};
  }
};

// "<ErrTimeout>: context deadline exceeded" once the context has ended; no
// error before.
Error ctxError(const Context& ctx);

// Applies the defaults and clamps of the manager's settings in field order
// (MaxSessions, IdleTimeout, ReadChunk, Shell, ReplayBytes, HomeDir, then
// History through normalizeHistoryOptions). Non-blank Shell and HomeDir stay
// exactly as given, surrounding blanks included.
Options normalizeOptions(Options o);

// The home directory used when none is configured: $TMPDIR (or "/tmp")
// joined with "tirn-terminal-home-<real uid>". Shared with others under /tmp,
// so startSession only accepts it when it is a private directory of ours.
std::string defaultHomeDir();

// Trimmed; blank becomes "default"; at most 64 bytes of ASCII letters,
// digits and "-_.:@".
Result<std::string> normalizeClientID(std::string_view id);
inline Result<std::string> NormalizeClientID(std::string_view id) { return normalizeClientID(id); }

// Both in 1..1000.
Status validateSize(int64_t cols, int64_t rows);

// The requested shell, else the fallback, else "/bin/bash"; must be a
// canonical absolute path, without a NUL byte, of an executable regular
// file.
Result<std::string> resolveShell(std::string_view requested, std::string_view fallback);

// {"-l"} when the shell's base name is a common login shell, else {}.
std::vector<std::string> shellArgs(std::string_view shell);
bool isLoginShell(std::string_view baseName);

// "t-" and 16 lower-case hex digits from the system's random source.
Result<std::string> newSessionID();

}  // namespace terminal
