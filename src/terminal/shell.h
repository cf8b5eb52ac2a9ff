// The shell process of a session: starting it on the slave side of a
// pseudo-terminal pair, its arguments and environment, the user name it is
// given, and the kill used when a session closes. The waiter and Close that
// complete its life cycle are members of Session (session.h) and live in
// shell.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "terminal/pty_linux.h"
#include "terminal/session.h"

namespace terminal {

// What startSession needs: the session's identity, where and how large its
// shell starts, and the freshly opened pair, which it consumes.
struct SessionStart {
  std::string id;
  std::string owner;  // the normalised client id
  std::string shell;  // the resolved absolute path
  std::string home;
  int64_t cols = 0;
  int64_t rows = 0;
  int64_t tailCap = 0;   // the replay window, the manager's ReplayBytes
  base::Time createdAt;  // also the first lastActive
  PTYPair pair;
};

// Sets the window size on the master, prepares the home directory (created
// with missing parents, mode 0700), starts the shell with the arguments of
// shellArgs in a new session with the slave as its controlling terminal and
// only descriptors, in the home directory, with childEnv reduced to the last
// occurrence of each name; then closes the slave here and starts the
// session's waiter.
//
// Errors, each wrapping ErrPTYIO, with the pair closed and no child left:
// "<ErrPTYIO>: 设置窗口大小: <error text>", "<ErrPTYIO>: 子 shell home 目录未配置"
// (blank home), "<ErrPTYIO>: 创建 home 目录 <home>: <error text>",
// "<ErrPTYIO>: home 目录不可用 <home>" (not a directory, or the shared
// default home that is not a private directory of ours),
// "<ErrPTYIO>: 启动 shell <shell>: <error text>".
Result<std::shared_ptr<Session>> startSession(SessionStart start);

// The user name given to shells: the /etc/passwd name of the real uid (with
// no line for it, $USER when both $USER and $HOME are set), looked up once
// per process; "uid-<uid>" when that fails, is empty or is "root".
std::string currentUser();

// The plugin's environment without TIRN_PLUGIN_TOKEN, HOME, USER, LOGNAME,
// SHELL, PWD, COLUMNS and LINES, then HOME, USER, LOGNAME, SHELL, PWD,
// TERM=xterm-256color and TIRN_TERMINAL_SESSION. Not yet reduced: inherited
// TERM and TIRN_TERMINAL_SESSION entries are still in it. The window size
// is the terminal's alone, so programs see every resize.
std::vector<std::string> childEnv(std::string_view id, std::string_view home, std::string_view user,
                                  std::string_view shell);

// Each name once, keeping its last occurrence, in the order of those last
// occurrences (the name is the text before the first "=").
std::vector<std::string> dedupEnv(const std::vector<std::string>& env);

// SIGKILL to the process group p, else to the process p; nothing for p <= 0.
// Errors are ignored. Only for ids that have not been reaped yet.
void killGroup(int64_t p);

}  // namespace terminal
