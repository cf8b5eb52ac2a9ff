// The terminal package's shared pieces: sentinel errors, the manager's
// settings and the request validators. Everything here is pure except
// newSessionID (the random source), resolveShell (one stat) and
// normalizeOptions/defaultHomeDir (the environment and the real uid).
#include "terminal/types.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/random.h"
#include "base/strings.h"
#include "terminal/history.h"

namespace terminal {

const Error ErrInvalidArgument = Error::sentinel("terminal: 参数非法");
const Error ErrSessionNotFound = Error::sentinel("terminal: 会话不存在");
const Error ErrSessionClosed = Error::sentinel("terminal: 会话已关闭");
const Error ErrTimeout = Error::sentinel("terminal: 操作超时");
const Error ErrPTYIO = Error::sentinel("terminal: PTY 读写失败");
const Error ErrSessionLimit = Error::sentinel("terminal: 会话数已达上限");
const Error ErrPTYUnsupported = Error::sentinel("terminal: 当前平台不支持 PTY");
const Error ErrNotOwner = Error::sentinel("terminal: 会话不属于当前调用方");
const Error ErrCursorExpired = Error::sentinel("terminal: 读游标已过期");

namespace {

constexpr int64_t kDefaultMaxSessions = 4;
constexpr int64_t kMaxMaxSessions = 64;
constexpr base::Duration kDefaultIdleTimeout = std::chrono::minutes(30);
constexpr int64_t kDefaultReadChunk = 65536;
constexpr int64_t kMaxReadChunk = 1048576;
constexpr int64_t kDefaultReplayBytes = 65536;
constexpr int64_t kMaxReplayBytes = 4194304;
constexpr std::string_view kDefaultShell = "/bin/bash";

constexpr size_t kMaxClientIDBytes = 64;
constexpr int64_t kMaxWindowCells = 1000;

// A cancelled context reads like the standard library's cancellation.
const Error ErrCanceled = Error::sentinel("context canceled");

bool blank(std::string_view s) { return base::trimSpace(s).empty(); }

bool clientIDByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case ':':
    case '@': return true;
    default: return false;
  }
}

// Shells that get the login flag; not an allow-list of runnable shells.
constexpr std::array<std::string_view, 7> loginShells = {"bash", "sh", "dash", "zsh", "ksh", "mksh", "fish"};

}  // namespace

int64_t bounded(int64_t v, int64_t def, int64_t max) {
  if (v <= 0) return def;
  return v > max ? max : v;
}

Error ctxError(const Context& ctx) {
  if (ctx.cancelled) return base::wrap2(ErrTimeout, ErrCanceled);
  if (ctx.deadline && std::chrono::steady_clock::now() >= *ctx.deadline)
    return base::wrap2(ErrTimeout, base::ErrDeadline);
  return Error();
}

std::string defaultHomeDir() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string_view base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return base::joinPath(base, fmt::format("tirn-terminal-home-{}", ::getuid()));
}

Options normalizeOptions(Options o) {
  o.MaxSessions = bounded(o.MaxSessions, kDefaultMaxSessions, kMaxMaxSessions);
  if (o.IdleTimeout <= base::Duration::zero()) o.IdleTimeout = kDefaultIdleTimeout;
  o.ReadChunk = bounded(o.ReadChunk, kDefaultReadChunk, kMaxReadChunk);
  if (blank(o.Shell)) o.Shell = std::string(kDefaultShell);
  o.ReplayBytes = bounded(o.ReplayBytes, kDefaultReplayBytes, kMaxReplayBytes);
  if (blank(o.HomeDir)) o.HomeDir = defaultHomeDir();
  o.History = normalizeHistoryOptions(std::move(o.History));
  if (o.WriteBudget <= base::Duration::zero() || o.WriteBudget > kWriteBudget) o.WriteBudget = kWriteBudget;
  return o;
}

Result<std::string> normalizeClientID(std::string_view id) {
  const std::string_view t = base::trimSpace(id);
  if (t.empty()) return std::string("default");
  if (t.size() > kMaxClientIDBytes)
    return base::fail(base::wrap(ErrInvalidArgument, fmt::format("client_id 最多 {} 字节", kMaxClientIDBytes)));
  // Every allowed character is ASCII, so any byte of a multi-byte or broken
  // sequence already fails the byte test.
  for (const char c : t)
    if (!clientIDByte(static_cast<unsigned char>(c)))
      return base::fail(base::wrap(ErrInvalidArgument, "client_id 仅允许字母、数字与 -_.:@"));
  return std::string(t);
}

Status validateSize(int64_t cols, int64_t rows) {
  if (cols < 1 || cols > kMaxWindowCells || rows < 1 || rows > kMaxWindowCells)
    return base::fail(base::wrap(ErrInvalidArgument, fmt::format("cols/rows 必须在 1..{}", kMaxWindowCells)));
  return {};
}

Result<std::string> resolveShell(std::string_view requested, std::string_view fallback) {
  std::string_view shell = base::trimSpace(requested);
  if (shell.empty()) shell = base::trimSpace(fallback);
  if (shell.empty()) shell = kDefaultShell;
  if (shell.front() != '/' || base::cleanPath(shell) != shell)
    return base::fail(base::wrap(ErrInvalidArgument, "shell 必须是规范绝对路径"));
  // A system call would take the path only up to a NUL byte, while the
  // session would report it whole: refuse it as the kernel would (EINVAL).
  if (shell.contains('\0'))
    return base::fail(base::wrap(ErrInvalidArgument, "shell 不可用: " + base::errnoText(EINVAL)));
  std::string path(shell);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return base::fail(base::wrap(ErrInvalidArgument, "shell 不可用: " + base::pathError("stat", path, errno).text()));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return base::fail(base::wrap(ErrInvalidArgument, "shell 不是可执行文件"));
  return path;
}

bool isLoginShell(std::string_view baseName) {
  for (const auto name : loginShells)
    if (name == baseName) return true;
  return false;
}

std::vector<std::string> shellArgs(std::string_view shell) {
  if (isLoginShell(base::baseName(shell))) return {"-l"};
  return {};
}

Result<std::string> newSessionID() {
  auto hex = base::randomHex(8);
  if (!hex) return base::fail(hex.error());
  return "t-" + *hex;
}

}  // namespace terminal
