// links: tirn_host tirn_test_support tirn_terminal_wire tirn_devhost_screen
// tirn-devhost end to end: exec and history as a script runs them (no
// terminal), the command line's refusals, a plugin that dies, the server
// (started on demand, ending with its last session, routing two clients'
// requests, refusing another user, surviving a crash of itself or of the
// plugin with a clean new start), ls and kill, and the interactive shell in
// a real terminal that tmux provides (typing, resizing, detaching, exiting
// and reattaching from another terminal, two terminals on one session, and
// the terminal's settings after every way out).
//
// Each test has its own XDG_RUNTIME_DIR, so its server is its own, and
// stops that server at its end; each command it starts leads a process
// group of its own, and whatever still runs at the end is killed
// (support/leftovers.h), however the test went.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "devhost/common/server_wire.h"
#include "devhost/screen/screen.h"
#include "host/process.h"
#include "host/tempdir.h"
#include "pluginapi/envelope.h"
#include "pluginapi/frame.h"
#include "support/build_paths.h"
#include "support/leftovers.h"
#include "support/proc_probe.h"
#include "support/programs.h"
#include "support/test_helpers.h"
#include "terminal/wire.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kDevhost = testsupport::binaryDir() + "/tirn-devhost";
// exec's status when tirn-devhost could not run the command or lost it.
constexpr int kExecFailed = 125;

using testsupport::readFile;

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

using testsupport::eventually;

using testsupport::findProgram;
using testsupport::Ran;
using testsupport::run;

// The value after "key=" in the last line of `log` that holds `msg`.
std::string logValue(const std::string& log, const std::string& msg, const std::string& key) {
  const size_t line = log.rfind(msg);
  if (line == std::string::npos) return "";
  const size_t at = log.find(" " + key + "=", line);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return log.substr(from, log.find_first_of(" \n", from) - from);
}

// A process id that is still running (a zombie has ended).
bool running(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class DevhostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = host::TempDir::create("tirn-dh-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    scope_.emplace(kDevhost, dir_->path(), runDir());
    ASSERT_EQ(::mkdir(runDir().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(home().c_str(), 0700), 0);
  }
  void TearDown() override {
    if (!dir_) return;  // nothing was started
    background_.clear();
    scope_->end();
    // The server's standard error is its log: a sanitizer's report lands
    // there, not in a test's output.
    const std::string log = serverLog();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
  }
  std::string state() const { return dir_->file("state"); }
  // The XDG_RUNTIME_DIR of the test's commands, so the server is the test's.
  std::string runDir() const { return dir_->file("run"); }
  std::string serverSocket() const { return runDir() + "/tirn-devhost/server.sock"; }
  // The HOME of the test's commands, and so of their sessions' login shells:
  // the user's own dot files stay out of the tests (and their history out
  // of the user's).
  std::string home() const { return dir_->file("home"); }
  std::vector<std::string> env() const { return {"XDG_RUNTIME_DIR=" + runDir(), "HOME=" + home()}; }
  std::string serverLog() const { return readFile(state() + "/server.log"); }
  bool serverGone() {
    return eventually([&] { return !exists(serverSocket()); });
  }
  // tirn-devhost with a private state directory.
  Ran devhost(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state", state()});
    return run(*dir_, kDevhost, args, env());
  }
  // tirn-devhost with nothing added but the test's XDG_RUNTIME_DIR.
  Ran plain(const std::vector<std::string>& args) { return run(*dir_, kDevhost, args, env()); }

  // tirn-devhost --state ... `args`, left running until the test ends; its
  // output goes to the files "<name>.out" and "<name>.err".
  host::Process& startBackground(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"--state", state()});
    base::UniqueFd out(::open(dir_->file(name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::UniqueFd err(::open(dir_->file(name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    host::SpawnOptions o;
    o.path = kDevhost;
    o.args = args;
    o.env = host::currentEnviron();
    host::setEnv(o.env, "XDG_RUNTIME_DIR", runDir());
    host::setEnv(o.env, "HOME", home());
    o.stdoutFd = out.get();
    o.stderrFd = err.get();
    o.newSession = true;
    auto p = host::Process::spawn(o);
    EXPECT_TRUE(p) << p.error().text();
    background_.push_back(std::move(*p));
    return background_.back();
  }
  // The id of the first session ls lists.
  std::string sessionID() {
    const std::string ls = waitSessions(1);
    const size_t row = ls.find('\n') + 1;
    return ls.substr(row + 3, 18);
  }
  // Waits until `ls` lists `n` sessions; returns its output.
  std::string waitSessions(size_t n) {
    std::string out;
    eventually([&] {
      out = plain({"ls"}).out;
      return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) == (n == 0 ? 0 : n + 1);
    });
    return out;
  }

  std::optional<host::TempDir> dir_;
  // Declared after dir_: it ends what runs before the directory goes.
  std::optional<testsupport::DevhostScope> scope_;
  std::list<host::Process> background_;
};

// ------------------------------------------------------------------ exec

TEST_F(DevhostTest, ExecStreamsOutputAndReturnsTheCommandsStatus) {
  struct Case {
    std::vector<std::string> command;
    std::string out;
    int status;
  } cases[] = {
      // Each word reaches the command as it is: blanks, quotes, "$".
      {{"printf", "%s\\n", "a b", "it's", "$HOME", ""}, "a b\nit's\n$HOME\n\n", 0},
      // Bytes a line editor would act on arrive untouched too.
      {{"printf", "%s|", "tab\there", "esc\x1b[1m", "cr\r", "nl\nx", "del\x7f", "h\xc3\xa9llo"},
       "tab\there|esc\x1b[1m|cr\r|nl\nx|del\x7f|h\xc3\xa9llo|",
       0},
      // Error output arrives on the terminal too; the status comes through.
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "out\nerr\n", 3},
      {{"false"}, "", 1},
      // Output that does not end a line: the end marker follows on the same line.
      {{"printf", "partial"}, "partial", 0},
      // The command runs on the session's terminal.
      {{"sh", "-c", "test -t 0 && test -t 1 && echo tty"}, "tty\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.front() + " " + (c.command.size() > 1 ? c.command[1] : ""));
    std::vector<std::string> args = {"exec", "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    Ran r = devhost(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

// Standard input reaches the command through the session's terminal as it
// came, control bytes included, and its end as the terminal's end of file,
// also after a line left open; -n gives none, and the command's input ends
// at once.
TEST_F(DevhostTest, ExecSendsItsInputToTheCommand) {
  std::string large;
  for (int i = 0; i < 20000; ++i) large += "row " + std::to_string(i) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } cases[] = {
      {{"exec", "--", "cat"}, "piped\n", "piped\n"},
      {{"exec", "--", "sort"}, "b\na\n", "a\nb\n"},
      {{"exec", "--", "od", "-An", "-c"}, "open", "   o   p   e   n\n"},
      // The keys of a terminal's line editor and of its signals are
      // bytes like any other here; so is a carriage return.
      {{"exec", "--", "od", "-An", "-tx1"},
       "\x03\x04\x7f\x15\x17\x1a\x16\r\t\x1b\n",
       " 03 04 7f 15 17 1a 16 0d 09 1b 0a\n"},
      {{"exec", "--", "sh", "-c", "wc -l; echo after"}, large, "20000\nafter\n"},
      {{"exec", "-n", "--", "cat"}, "never read\n", ""},
      {{"exec", "--", "wc", "-c"}, "", "0\n"},
  };
  const std::string in = dir_->file("stdin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + std::to_string(c.input.size()));
    writeFile(in, c.input);
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" < \"$IN\"", kDevhost, "--state", state()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto e = env();
    e.push_back("IN=" + in);
    Ran r = run(*dir_, "/bin/sh", args, e);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DevhostTest, ExecPassesLargeOutputWhole) {
  // Far more than one read returns, so markers and data cross read borders.
  Ran r = devhost({"exec", "sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo line-$i; i=$((i+1)); done"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  for (int i = 0; i < 3000; ++i) want += "line-" + std::to_string(i) + "\n";
  EXPECT_EQ(r.out, want);
}

TEST_F(DevhostTest, ExecWithoutStatusWhenTheShellEndsFirst) {
  Ran r = devhost({"exec", "--", "exit", "4"});
  EXPECT_EQ(r.status, 255);
  // What the shell shows on its way out ("logout") may pass; no marker does.
  EXPECT_EQ(r.out.find("__tirn"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "tirn-devhost: the shell ended before reporting the command's exit status\n");
}

// A failed write of exec's own output is an error with its message; a
// reader that went away ends it quietly, as SIGPIPE ends a pipe's writer.
TEST_F(DevhostTest, ExecReportsAFailedWriteOfItsOutput) {
  base::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  const std::vector<std::string> args = {"--state", state(), "exec", "--", "echo", "ok"};
  Ran r = run(*dir_, kDevhost, args, env(), full.get());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tirn-devhost: write standard output: no space left on device\n");

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  readEnd.reset();
  Ran closed = run(*dir_, kDevhost, args, env(), writeEnd.get());
  EXPECT_EQ(closed.status, 128 + SIGPIPE);
  EXPECT_EQ(closed.err, "");
}

// Another shell would not run exec's command line, or never end it (a
// REPL, or cat, waits for more): exec refuses it at once. A POSIX shell by
// another name is known by the file it links to.
TEST_F(DevhostTest, ExecRefusesAShellThatIsNotPosix) {
  const std::string fish = dir_->file("fish");
  writeFile(fish, "#!/bin/sh\nexec cat\n", 0755);
  for (const std::string& shell : {fish, "/bin/cat"s}) {
    SCOPED_TRACE(shell);
    Ran r = devhost({"--set", "TIRN_TERMINAL_SHELL=" + shell, "exec", "--", "echo", "ok"});
    EXPECT_EQ(r.status, kExecFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tirn-devhost: exec needs a POSIX shell (sh, bash, dash, ksh, mksh, zsh and the like), not " +
                         shell + "; choose one with --set TIRN_TERMINAL_SHELL=/bin/sh\n");
  }
  const std::string linked = dir_->file("login-shell");
  ASSERT_EQ(::symlink("/bin/sh", linked.c_str()), 0);
  Ran ok = devhost({"--set", "TIRN_TERMINAL_SHELL=" + linked, "exec", "--", "echo", "ok"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "ok\n");
}

TEST_F(DevhostTest, SettingsReachThePlugin) {
  Ran r = devhost({"--set", "TIRN_TERMINAL_SHELL=/bin/sh", "exec", "--", "sh", "-c", "echo $SHELL"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/bin/sh\n");
}

// The plugin allows as many sessions as it can (16) unless told otherwise;
// its shells see its environment.
TEST_F(DevhostTest, ThePluginGetsSixteenSessionsUnlessToldOtherwise) {
  Ran r = devhost({"exec", "--", "sh", "-c", "echo $TIRN_TERMINAL_MAX_SESSIONS"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "16\n");
  Ran set =
      devhost({"--set", "TIRN_TERMINAL_MAX_SESSIONS=3", "exec", "--", "sh", "-c", "echo $TIRN_TERMINAL_MAX_SESSIONS"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "3\n");
}

// The account's shell, when exec can run in it (a POSIX one), else empty.
std::string accountShell() {
  const passwd* pw = ::getpwuid(::getuid());
  std::string shell = pw && pw->pw_shell ? pw->pw_shell : "";
  const std::string name = shell.substr(shell.rfind('/') + 1);
  for (const char* posix : {"bash", "sh", "dash", "zsh", "ksh", "mksh"})
    if (name == posix) return shell;
  return "";
}

// A session runs the account's shell as a login shell, with the user's
// HOME (the test's), reading the user's ~/.profile, in the directory the
// command ran in, by the name the user reached it by.
TEST_F(DevhostTest, SessionsRunTheUsersLoginShellAtHomeInTheCallersDirectory) {
  const std::string shell = accountShell();
  if (shell.empty()) GTEST_SKIP() << "this account's shell is no POSIX one";
  writeFile(home() + "/.profile", "PATH=\"$HOME/own-bin:$PATH\"; export PATH\n");
  ASSERT_EQ(::mkdir((home() + "/own-bin").c_str(), 0700), 0);
  writeFile(home() + "/own-bin/from-my-profile", "#!/bin/sh\necho found\n", 0755);
  const std::string work = dir_->file("work"), link = dir_->file("link");
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(work.c_str(), link.c_str()), 0);
  Ran r = run(*dir_, "/bin/sh",
              {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", link, kDevhost, "--state", state(), "exec", "--",
               "eval", R"x(printf '%s|' "$HOME" "$PWD" "$(pwd -P)" "$0" "$SHELL"; from-my-profile)x"},
              env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            home() + "|" + link + "|" + work + "|-" + shell.substr(shell.rfind('/') + 1) + "|" + shell + "|found\n");
}

// ------------------------------------------------------------------ history

struct HistoryLine {
  std::string session, seq, input;
};

// "2026-12-30 04:31:02  t-0123456789abcdef  #3  input".
std::optional<HistoryLine> parseHistoryLine(const std::string& l) {
  const std::string shape = "dddd-dd-dd dd:dd:dd  t-hhhhhhhhhhhhhhhh  #";
  if (l.size() < shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = l[i];
    const bool ok = shape[i] == 'd'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                    : shape[i] == 'h' ? (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))
                                      : c == shape[i];
    if (!ok) return std::nullopt;
  }
  const size_t seqEnd = l.find("  ", shape.size());
  if (seqEnd == std::string::npos) return std::nullopt;
  return HistoryLine{l.substr(21, 18), l.substr(shape.size(), seqEnd - shape.size()), l.substr(seqEnd + 2)};
}

TEST_F(DevhostTest, HistoryListsInputNewestFirstWithControlsVisible) {
  ASSERT_EQ(devhost({"exec", "--", "echo", "first-command"}).status, 0);
  ASSERT_EQ(devhost({"exec", "--", "printf", "%s", "esc\x1b"}).status, 0);

  Ran h = devhost({"history"});
  ASSERT_EQ(h.status, 0) << h.err;
  std::vector<std::pair<std::string, std::string>> entries;  // session, input
  std::istringstream in(h.out);
  for (std::string l; std::getline(in, l);) {
    auto e = parseHistoryLine(l);
    ASSERT_TRUE(e) << l;
    ASSERT_EQ(e->seq, "1") << l;
    entries.emplace_back(e->session, e->input);
  }
  ASSERT_EQ(entries.size(), 2u) << h.out;
  EXPECT_NE(entries[0].first, entries[1].first);
  // Newest first; the line feed that ends the written line is shown in
  // caret notation.
  EXPECT_NE(entries[0].second.find("printf %s 'esc'\"$(printf '\\033')\""), std::string::npos) << entries[0].second;
  EXPECT_NE(entries[1].second.find("echo first-command"), std::string::npos) << entries[1].second;
  EXPECT_TRUE(entries[0].second.ends_with("exit^J")) << entries[0].second;

  Ran one = devhost({"history", "--session", entries[1].first});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("echo first-command"), std::string::npos);
  EXPECT_EQ(one.out.find("esc"), std::string::npos) << one.out;
}

TEST_F(DevhostTest, HistoryWhenEmptyOrOff) {
  Ran empty = devhost({"history"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "tirn-devhost: no recorded input in " + state() + "/history\n");

  // A well-formed id that no session had, beside one that has input.
  ASSERT_EQ(devhost({"exec", "--", "true"}).status, 0);
  Ran unknown = devhost({"history", "--session", "t-0123456789abcdef"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "tirn-devhost: unknown session t-0123456789abcdef: no input recorded for it in " + state() + "/history\n");

  ASSERT_EQ(devhost({"--set", "TIRN_TERMINAL_HISTORY=off", "exec", "--", "true"}).status, 0);
  Ran off = devhost({"--set", "TIRN_TERMINAL_HISTORY=off", "history"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "");
  EXPECT_EQ(off.err, "tirn-devhost: history is off (TIRN_TERMINAL_HISTORY)\n");
}

// ------------------------------------------------------------------ command line

TEST_F(DevhostTest, BadCommandLinesGetOneLineAndStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--bogus", "shell"}, "unknown option \"--bogus\""},
      {{"frobnicate"}, "unknown subcommand \"frobnicate\""},
      {{"policy"}, "policy needs a command"},
      {{"policy", "--"}, "policy needs a command"},
      // No subcommand opens a session, which needs a terminal; standard
      // input here is /dev/null.
      {{}, "new needs a terminal"},
      {{"--state", "/tmp"}, "new needs a terminal"},
      {{"attach"}, "attach needs a terminal"},
      {{"kill"}, "kill needs a session: kill N|NAME|ID"},
      {{"ls", "1"}, "unexpected argument \"1\""},
      {{"attach", "1", "2"}, "unexpected argument \"2\""},
      {{"exec"}, "exec needs a command"},
      {{"--state"}, "--state needs a value"},
      {{"--set", "PATH=/x", "exec", "true"}, "--set takes only TIRN_TERMINAL_* settings, not \"PATH\""},
      {{"--set", "TIRN_TERMINAL_SHEL=/bin/sh", "exec", "true"}, "unknown setting \"TIRN_TERMINAL_SHEL\""},
      {{"--set", "TIRN_TERMINAL_SHELL", "exec", "true"}, "--set wants NAME=VALUE"},
      {{"--session", "t-1", "shell"}, "--session belongs to the history subcommand"},
      {{"--wait", "3", "ls"}, "--wait belongs to the exec subcommand"},
      {{"exec", "--wait", "soon", "true"}, "--wait wants a whole number of seconds from 0 to 86400, not \"soon\""},
      {{"exec", "--wait", "-1", "true"}, "--wait wants a whole number of seconds"},
      {{"history", "extra"}, "unexpected argument \"extra\""},
      {{"--plugin", "/nonexistent/tirn-terminal", "exec", "true"},
       "plugin /nonexistent/tirn-terminal: no such file or directory"},
      // Standard input here is /dev/null.
      {{"shell"}, "new needs a terminal"},
      {{"-e", "x", "new"}, "-e: want a control key as ^] or ^a, or none; not \"x\""},
      {{"--escape=^[", "attach"}, "--escape: ^[ is Escape"},
      {{"-e"}, "-e needs a value"},
      {{"-n", "ls"}, "-n belongs to the exec subcommand"},
      {{"-e", "^M", "new"}, "-e: ^M is Enter; choose another"},
      {{"new", "-s", "1st"}, "bad session name \"1st\": a name begins with a letter"},
      {{"ls", "-s", "x"}, "unknown option \"-s\""},
      {{"rename", "1"}, "rename needs a new name: rename N|NAME|ID NEWNAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Ran r = plain(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("tirn-devhost: ")) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// TIRN_DEVHOST_ESCAPE is the escape key of new and attach; a bad one fails
// them as a bad -e does, leaves other subcommands alone, and -e wins over
// it.
TEST_F(DevhostTest, EscapeKeyFromTheEnvironment) {
  auto withEscape = [&](const std::string& key, const std::vector<std::string>& args) {
    auto e = env();
    e.push_back("TIRN_DEVHOST_ESCAPE=" + key);
    return run(*dir_, kDevhost, args, e);
  };
  Ran bad = withEscape("ctrl-a", {"new"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "tirn-devhost: TIRN_DEVHOST_ESCAPE: want a control key as ^] or ^a, or none; not \"ctrl-a\"\n");
  Ran ls = withEscape("ctrl-a", {"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  for (const auto& args : std::vector<std::vector<std::string>>{{"-e", "^a", "new"}, {"attach"}}) {
    Ran r = withEscape(args.size() > 1 ? "ctrl-a" : "^a", args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("needs a terminal"), std::string::npos) << r.err;
  }
}

// The verdict names the arguments it refused; a C1 control among them (CSI,
// U+009B, starts a terminal command as ESC [ does) or a format character is
// shown escaped, never sent to the terminal as it is.
TEST_F(DevhostTest, PolicyShowsRefusedArgumentsEscaped) {
  Ran r = run(*dir_, kDevhost, {"policy", "--", "ufw", "allow", "\u009B2J", "\xD8\x80"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("not allowed: ")) << r.out;
  EXPECT_NE(r.out.find("[allow \"\\u009b2J\" \"\\u0600\"]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos);
  EXPECT_EQ(r.out.find("\xD8\x80"), std::string::npos);
  Ran named = run(*dir_, kDevhost, {"policy", "--", "\xD8\x80ufw", "status"});
  EXPECT_EQ(named.status, 1);
  EXPECT_NE(named.out.find("\"\\u0600ufw\""), std::string::npos) << named.out;
}

TEST_F(DevhostTest, HelpNamesTheDetachKeyAndHasExamples) {
  Ran r = run(*dir_, kDevhost, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Ctrl-] d"), std::string::npos);
  EXPECT_NE(r.out.find("Ctrl-] s"), std::string::npos);
  for (const char* verb : {"[OPTIONS] attach [N|NAME|ID]", "ls", "kill N|NAME|ID", "rename N|NAME|ID NEWNAME",
                           "kill-server", "exec", "history", "web", "policy"})
    EXPECT_NE(r.out.find(std::string("tirn-devhost ") + verb), std::string::npos) << verb;
  EXPECT_NE(r.out.find("Examples:\n  tirn-devhost\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

// -h or --help before a command line shows the help, whatever else the line
// holds: the whole of it, or that of the subcommand the line names.
TEST_F(DevhostTest, HelpWinsOverEverythingBeforeTheCommand) {
  const std::string usage = run(*dir_, kDevhost, {"--help"}).out;
  ASSERT_TRUE(usage.starts_with("usage: ")) << usage;
  const std::string policy = run(*dir_, kDevhost, {"policy", "--help"}).out;
  const std::string exec = run(*dir_, kDevhost, {"exec", "--help"}).out;
  const std::string shell = run(*dir_, kDevhost, {"new", "-h"}).out;
  struct Case {
    std::vector<std::string> args;
    const std::string& out;
  } cases[] = {
      {{"-h", "extra"}, usage},
      {{"policy", "-h", "--", "ufw", "status"}, policy},
      {{"frobnicate", "-h"}, usage},
      {{"--bogus", "--help"}, usage},
      {{"--help", "exec"}, exec},
      {{"exec", "-h"}, exec},
      {{"--state"s, state(), "shell", "--help"}, shell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    Ran r = run(*dir_, kDevhost, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // After "--" it is the command's.
  Ran r = run(*dir_, kDevhost, {"policy", "--", "-h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("not allowed: ")) << r.out;
}

// SUB --help is that subcommand's usage line and paragraph as the whole
// help has them, and no other subcommand's; --version names the version.
TEST_F(DevhostTest, SubcommandHelpAndVersion) {
  const std::string usage = run(*dir_, kDevhost, {"--help"}).out;
  for (const char* sub : {"new", "attach", "ls", "kill", "kill-server", "exec", "history", "web", "policy"}) {
    SCOPED_TRACE(sub);
    Ran r = run(*dir_, kDevhost, {sub, "--help"});
    EXPECT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    std::string first, blank, paragraph;
    std::getline(lines, first);
    std::getline(lines, blank);
    std::getline(lines, paragraph);
    EXPECT_TRUE(first.starts_with("usage: tirn-devhost ")) << first;
    EXPECT_NE(usage.find(first.substr(first.find("tirn-devhost"))), std::string::npos) << first;
    EXPECT_EQ(blank, "");
    EXPECT_NE(usage.find(paragraph), std::string::npos) << paragraph;
    EXPECT_LT(r.out.size(), usage.size() / 3);
    EXPECT_TRUE(r.out.ends_with("The options and the other subcommands: tirn-devhost --help\n")) << r.out;
  }
  EXPECT_NE(run(*dir_, kDevhost, {"exec", "--help"}).out.find("-n "), std::string::npos);
  EXPECT_NE(run(*dir_, kDevhost, {"new", "--help"}).out.find("--escape KEY"), std::string::npos);
  const std::string manifest = readFile(testsupport::sourceDir() + "/manifest.json");
  const size_t v = manifest.find("\"version\"");
  ASSERT_NE(v, std::string::npos);
  const size_t from = manifest.find('"', manifest.find(':', v)) + 1;
  Ran version = run(*dir_, kDevhost, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tirn-devhost " + manifest.substr(from, manifest.find('"', from) - from) + "\n");
}

TEST_F(DevhostTest, OptionsStandBeforeOrAfterEverySubcommand) {
  const std::string set = "--set=TIRN_TERMINAL_SHELL=/bin/sh";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--state", state(), "policy", "--", "ufw", "status"}, "allowed: ufw status\n"},
      {{"policy", "--state", state(), set, "ufw", "status"}, "allowed: ufw status\n"},
      {{"exec", "--state", state(), set, "--", "echo", "ok"}, "ok\n"},
      {{set, "exec", "--state", state(), "echo", "ok"}, "ok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    Ran r = plain(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
  }
}

// ------------------------------------------------------------------ a plugin that dies

TEST_F(DevhostTest, PluginDyingAtStartIsReportedWithItsLastErrorLine) {
  const std::string fake = dir_->file("fake-plugin");
  writeFile(fake, "#!/bin/sh\necho 'starting' >&2\necho 'fatal: cannot go on' >&2\nexit 3\n", 0755);
  for (const char* sub : {"exec", "history"}) {
    SCOPED_TRACE(sub);
    std::vector<std::string> args = {"--plugin", fake, sub};
    if (std::string(sub) == "exec") args.emplace_back("true");
    Ran r = devhost(args);
    EXPECT_EQ(r.status, std::string(sub) == "exec" ? kExecFailed : 1);
    EXPECT_EQ(r.err, "tirn-devhost: the plugin exited (exit status 3: fatal: cannot go on)\n");
  }
}

// What the plugin says reaches the terminal with its control characters
// escaped: an ESC or C1 sequence in its last error line would act on the
// terminal instead of being read.
TEST_F(DevhostTest, PluginErrorLineIsShownWithControlsEscaped) {
  const std::string fake = dir_->file("fake-plugin");
  writeFile(fake, "#!/bin/sh\nprintf 'fatal: \\033]0;x\\007 \\302\\2332J \\330\\200\\n' >&2\nexit 3\n", 0755);
  Ran r = devhost({"--plugin", fake, "history"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tirn-devhost: the plugin exited (exit status 3: fatal: \\u001b]0;x\\a \\u009b2J \\u0600)\n");
}

TEST_F(DevhostTest, PluginDyingDuringACommandIsReported) {
  // The session's login shell is the plugin's child: its parent is the plugin.
  Ran r = devhost({"exec", "sh", "-c", "kill -9 $(cut -d' ' -f4 /proc/$PPID/stat)"});
  EXPECT_EQ(r.status, kExecFailed);
  EXPECT_EQ(r.err, "tirn-devhost: the plugin exited (signal: killed)\n");
  // The server went with its plugin; the next command starts afresh.
  EXPECT_TRUE(serverGone());
  EXPECT_NE(serverLog().find("reason=\"the plugin exited (signal: killed)\""), std::string::npos) << serverLog();
  Ran again = devhost({"exec", "--", "echo", "again"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "again\n");
}

// ------------------------------------------------------------------ the plugin's place

// Installed, tirn-devhost lies in bin/ and the plugin in the plugin
// directory; without --plugin it finds it from its own directory, and the
// login helper beside itself. Copies, as
// /proc/self/exe would see through a link.
TEST_F(DevhostTest, FindsTheInstalledPluginWithoutBeingTold) {
  namespace fs = std::filesystem;
  const fs::path prefix = dir_->file("prefix");
  const fs::path bin = prefix / "bin";
  const fs::path plugins = (bin / TIRN_PLUGIN_DIR_FROM_BIN).lexically_normal();
  fs::create_directories(bin);
  fs::copy_file(kDevhost, bin / "tirn-devhost");

  Ran missing = run(*dir_, (bin / "tirn-devhost").string(), {"--state", state(), "exec", "true"}, env());
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err.rfind("tirn-devhost: plugin " + (bin / "tirn-terminal").string() + ": no such file", 0), 0u)
      << missing.err;

  fs::create_directories(plugins);
  fs::copy_file(testsupport::binaryDir() + "/tirn-terminal", plugins / "tirn-terminal");
  // The login helper belongs beside tirn-devhost: the server says so, and
  // --plugin-home does without it.
  Ran noHelper = run(*dir_, (bin / "tirn-devhost").string(), {"--state", state(), "exec", "true"}, env());
  EXPECT_EQ(noHelper.status, 125);
  EXPECT_EQ(noHelper.err, "tirn-devhost: the login helper " + (bin / "tirn-devhost-login").string() +
                              ": no such file or directory (it belongs beside tirn-devhost; --plugin-home does "
                              "without it)\n");
  Ran own = run(*dir_, (bin / "tirn-devhost").string(),
                {"--state", state(), "--plugin-home", "exec", "--", "sh", "-c", "echo $HOME"}, env());
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, state() + "/home\n");

  fs::copy_file(testsupport::binaryDir() + "/tirn-devhost-login", bin / "tirn-devhost-login");
  Ran r = run(*dir_, (bin / "tirn-devhost").string(), {"--state", state(), "exec", "--", "echo", "ok"}, env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

// ------------------------------------------------------------------ the server

// A connection to a server that speaks the frames by hand.
class RawConn {
 public:
  explicit RawConn(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return;
    std::copy(path.begin(), path.end(), a.sun_path);
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_.reset();
  }
  bool ok() const { return static_cast<bool>(fd_); }
  bool send(const std::string& id, const std::string& method, const std::string& params = "") {
    pluginapi::Request r;
    r.ID = id;
    r.Method = method;
    r.Params = json::Raw{params};
    pluginapi::FdWriter w(fd_.get());
    return static_cast<bool>(pluginapi::WriteJSON(w, r));
  }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  // The next envelope within 20 s; nullopt when the connection ends first.
  std::optional<pluginapi::Envelope> next() {
    pluginapi::FdReader r(fd_.get());
    r.setDeadline(std::chrono::steady_clock::now() + 20s);
    auto payload = pluginapi::ReadFrame(r, pluginapi::MaxFrameBytes);
    if (!payload) return std::nullopt;
    auto env = pluginapi::DecodeFrame(*payload);
    if (!env) return std::nullopt;
    return *env;
  }
  // The next `n` responses by their ids.
  std::map<std::string, pluginapi::Response> responses(size_t n) {
    std::map<std::string, pluginapi::Response> out;
    while (out.size() < n) {
      auto env = next();
      if (!env) break;
      if (const auto* r = pluginapi::asResponse(*env)) out.emplace(r->ID, *r);
    }
    return out;
  }

 private:
  base::UniqueFd fd_;
};

// Waits until `n` clients are connected to the server at `socket` besides
// the one that asks: a session's login helper is a client too while its
// shell starts.
void waitClients(const std::string& socket, size_t n) {
  EXPECT_TRUE(eventually([&] {
    RawConn probe(socket);
    if (!probe.ok() || !probe.send("1", "devhost.clients")) return false;
    const std::string list = probe.responses(1)["1"].Result.text;
    return static_cast<size_t>(std::count(list.begin(), list.end(), '{')) == n + 2;
  }));
}

// The output offset of the server's first session, as the plugin lists it.
std::optional<uint64_t> firstSessionCursor(const std::string& socket) {
  RawConn c(socket);
  if (!c.ok() || !c.send("1", "terminal.list")) return std::nullopt;
  auto r = c.responses(1);
  const std::string& text = r["1"].Result.text;
  const size_t at = text.find("\"cursor\":");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(text.substr(at + 9));
}

TEST_F(DevhostTest, ServerStartsOnDemandAndEndsWithItsLastSession) {
  EXPECT_FALSE(exists(serverSocket()));
  Ran r = devhost({"exec", "--", "echo", "one"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "one\n");
  EXPECT_TRUE(serverGone());
  // Its directory is private to us; its log tells its life.
  struct stat st {};
  ASSERT_EQ(::lstat((runDir() + "/tirn-devhost").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The socket goes before the plugin is stopped and the last line written.
  EXPECT_TRUE(eventually([&] { return serverLog().contains("msg=\"server ended\""); }));
  const std::string log = serverLog();
  EXPECT_NE(log.find("msg=\"server started\""), std::string::npos) << log;
  EXPECT_NE(log.find("reason=\"the last session ended and no client is attached\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"server ended\" status=0"), std::string::npos) << log;
}

// Many execs at once take turns for the plugin's few session slots, as
// `xargs -P 8 ... tirn-devhost exec` has them: every one runs. The wait is
// long here so that a slow machine cannot make it a timed test.
TEST_F(DevhostTest, ParallelExecsWaitForAFreeSessionSlot) {
  constexpr int kExecs = 30;
  std::vector<host::Process*> execs;
  execs.reserve(kExecs);
  for (int i = 0; i < kExecs; ++i)
    execs.push_back(
        &startBackground("exec" + std::to_string(i), {"--set", "TIRN_TERMINAL_MAX_SESSIONS=4", "exec", "--wait", "300",
                                                      "--", "echo", "run", std::to_string(i)}));
  for (int i = 0; i < kExecs; ++i) {
    SCOPED_TRACE(i);
    auto st = execs[i]->wait(300s);
    ASSERT_TRUE(st);
    const std::string name = dir_->file("exec" + std::to_string(i));
    EXPECT_EQ(st->code, 0) << readFile(name + ".err");
    EXPECT_EQ(readFile(name + ".out"), "run " + std::to_string(i) + "\n");
  }
}

// At the limit after --wait, exec says so in English, with the limit and
// how to raise it, the plugin's own words after; its status is its own,
// not the command's. A slot that frees while exec waits is taken.
TEST_F(DevhostTest, ExecAtTheSessionLimitWaitsThenSaysWhy) {
  const std::vector<std::string> one = {"--set", "TIRN_TERMINAL_MAX_SESSIONS=1"};
  std::vector<std::string> args = one;
  args.insert(args.end(), {"exec", "--", "sleep", "60"});
  startBackground("holder", args);
  waitSessions(1);
  args = one;
  args.insert(args.end(), {"exec", "--wait", "0", "--", "echo", "no"});
  Ran refused = devhost(args);
  EXPECT_EQ(refused.status, kExecFailed);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "tirn-devhost: the plugin's session limit (1) is reached: close a session (tirn-devhost ls, kill N) or "
            "start the server with --set TIRN_TERMINAL_MAX_SESSIONS=16 (the plugin's text: "
            "会话数已达上限 1，请先关闭空闲会话)\n");

  args = one;
  args.insert(args.end(), {"exec", "--wait", "300", "--", "echo", "later"});
  host::Process& waiting = startBackground("waiting", args);
  // It waits, connected, while the holder keeps the one slot: the clients
  // are the holder, the waiting exec and this connection.
  RawConn probe(serverSocket());
  ASSERT_TRUE(probe.ok());
  int asked = 0;
  EXPECT_TRUE(eventually([&] {
    const std::string id = std::to_string(++asked);
    if (!probe.send(id, "devhost.clients")) return false;
    const std::string clients = probe.responses(1)[id].Result.text;
    return std::count(clients.begin(), clients.end(), '{') == 4;
  }));
  // exec's sessions have no number: by its id.
  Ran k = plain({"kill", sessionID()});
  EXPECT_EQ(k.status, 0) << k.err;
  auto st = waiting.wait(300s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << readFile(dir_->file("waiting.err"));
  EXPECT_EQ(readFile(dir_->file("waiting.out")), "later\n");
}

TEST_F(DevhostTest, ServerRoutesEachClientsAnswersUnderItsOwnIds) {
  startBackground("exec", {"exec", "--", "sh", "-c", "echo started; exec sleep 60"});
  // Once the command runs, the login helper has had its answer and gone;
  // then the exec is the one client.
  ASSERT_TRUE(eventually([&] { return readFile(dir_->file("exec.out")) == "started\n"; }));
  waitClients(serverSocket(), 1);
  RawConn a(serverSocket()), b(serverSocket());
  ASSERT_TRUE(a.ok() && b.ok());
  // The same ids from both, several in a row: the server asks the plugin
  // under ids of its own and hands each answer back where it belongs.
  ASSERT_TRUE(a.send("1", "terminal.list"));
  ASSERT_TRUE(b.send("1", "devhost.clients"));
  ASSERT_TRUE(b.send("2", "terminal.list", R"({"client_id":"nobody-here"})"));
  // A method nobody serves gets one answer, whoever refuses it: the
  // plugin (terminal.bogus), or the server, for its own prefix and for
  // control methods, which are the host's (a client cannot stop the
  // plugin).
  const std::pair<const char*, const char*> unknown[] = {
      {"2", "terminal.bogus"}, {"3", "tirn.shutdown"}, {"4", "devhost.bogus"}, {"5", "devhost."}};
  for (const auto& [id, method] : unknown) ASSERT_TRUE(a.send(id, method));
  auto fromA = a.responses(5), fromB = b.responses(2);
  ASSERT_EQ(fromA.size(), 5u);
  ASSERT_EQ(fromB.size(), 2u);
  EXPECT_NE(fromA["1"].Result.text.find(R"("count":1)"), std::string::npos) << fromA["1"].Result.text;
  for (const auto& [id, method] : unknown) {
    ASSERT_TRUE(fromA[id].Error) << method;
    EXPECT_EQ(fromA[id].Error->Code, "E_NOTFOUND") << method;
    EXPECT_EQ(fromA[id].Error->Message, std::string("未知方法: ") + method);
  }
  // The exec command and the two raw connections.
  const std::string clients = fromB["1"].Result.text;
  EXPECT_EQ(std::count(clients.begin(), clients.end(), '{'), 4) << clients;
  EXPECT_NE(fromB["2"].Result.text.find(R"("count":0)"), std::string::npos) << fromB["2"].Result.text;
  EXPECT_NE(waitSessions(1).find("t-"), std::string::npos);
}

TEST_F(DevhostTest, LsListsTheSessionsAndKillClosesOne) {
  host::Process& one = startBackground("one", {"exec", "--", "sleep", "60"});
  waitSessions(1);
  host::Process& two = startBackground("two", {"exec", "--", "sleep", "60"});
  const std::string ls = waitSessions(2);
  std::istringstream lines(ls);
  std::string header, first, second;
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(header, "N  ID                  NAME  SIZE      IDLE    STATE");
  for (const auto& row : {first, second}) {
    // exec's sessions take no number.
    EXPECT_TRUE(row.starts_with("-  t-")) << row;
    // exec's session has no terminal to follow, so the default size; the
    // exec command shows it.
    EXPECT_EQ(row.substr(23, 16), "-     80x24     ") << row;
    EXPECT_TRUE(row.ends_with("  attached")) << row;
  }
  const std::string firstID = first.substr(3, 18), secondID = second.substr(3, 18);

  Ran bad = plain({"kill", "1"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "tirn-devhost: no session \"1\" (tirn-devhost ls lists them)\n");
  Ran k = plain({"kill", firstID});
  EXPECT_EQ(k.status, 0) << k.err;
  auto st = one.wait(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, kExecFailed);
  const std::string left = waitSessions(1);
  EXPECT_NE(left.find("\n-  " + secondID), std::string::npos) << left;
  Ran k2 = plain({"kill", secondID});
  EXPECT_EQ(k2.status, 0) << k2.err;
  ASSERT_TRUE(two.wait(20s));
  // The last session has gone and its command with it: so has the server.
  EXPECT_TRUE(serverGone());
  Ran none = plain({"ls"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "tirn-devhost: no sessions (no server is running)\n");
}

// A session keeps its number until it ends, and a new one gets the next
// number, never one that ended: kill 3 and then kill 4 end the sessions
// that ls showed as 3 and 4, whatever ended between.
TEST_F(DevhostTest, SessionNumbersStayUntilTheSessionEnds) {
  std::map<std::string, std::string> ids;  // number -> id, as ls shows them
  auto listed = [&](size_t n) {
    ids.clear();
    std::istringstream lines(waitSessions(n));
    std::string row;
    std::getline(lines, row);
    while (std::getline(lines, row)) ids[row.substr(0, row.find(' '))] = row.substr(3, 18);
    return ids.size();
  };
  for (int i = 0; i < 4; ++i) {
    // An exec between them takes no number.
    if (i == 1) {
      EXPECT_EQ(devhost({"exec", "--", "true"}).status, 0);
    }
    Ran made = devhost({"new", "-d", "--", "sleep", "60"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, std::to_string(i + 1) + "\n");
    listed(ids.size() + 1);
  }
  ASSERT_EQ(listed(4), 4u);
  const std::string three = ids["3"], four = ids["4"], one = ids["1"];
  for (const char* n : {"3", "4"}) {
    Ran k = plain({"kill", n});
    EXPECT_EQ(k.status, 0) << n << ": " << k.err;
  }
  ASSERT_EQ(listed(2), 2u);
  EXPECT_EQ(ids["1"], one);
  EXPECT_FALSE(ids.contains("3"));
  EXPECT_EQ(devhost({"new", "-d", "--", "sleep", "60"}).status, 0);
  ASSERT_EQ(listed(3), 3u);
  EXPECT_TRUE(ids.contains("5")) << ids.size();
  EXPECT_NE(ids["5"], three);
  EXPECT_NE(ids["5"], four);
  Ran gone = plain({"kill", "4"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "tirn-devhost: no session \"4\" (tirn-devhost ls lists them)\n");
  EXPECT_EQ(plain({"kill", "1"}).status, 0);
  ASSERT_EQ(listed(2), 2u);
  EXPECT_EQ(ids.begin()->first, "2");
}

// Names: given at the start or by rename, unique, found by attach, kill
// and rename as numbers are; a bad or taken one is refused before anything
// is made.
TEST_F(DevhostTest, SessionsAreNamedUniquelyAndFoundByName) {
  Ran made = devhost({"new", "-d", "-s", "work", "-n", "notes and more", "--", "sleep", "60"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "1\n");
  std::string ls = waitSessions(1);
  EXPECT_TRUE(ls.starts_with("N  ID                  NAME  SIZE")) << ls;
  EXPECT_TRUE(ls.contains("  work  80x24")) << ls;
  EXPECT_TRUE(ls.ends_with("  detached  notes and more\n")) << ls;

  Ran taken = devhost({"new", "-d", "-s", "work"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "tirn-devhost: the name \"work\" is taken by session 1\n");
  const std::pair<std::string, std::string> bad[] = {
      {"9lives", "a name begins with a letter"},
      {"-x", "a name begins with a letter"},
      {"two words", "a name holds only letters, digits, '-', '_' and '.'"},
      {"a/b", "a name holds only letters, digits, '-', '_' and '.'"},
      {std::string(33, 'a'), "longer than 32 characters"},
      {"t-0123456789abcdef", "it has the shape of a session id"},
  };
  for (const auto& [name, why] : bad) {
    Ran r = devhost({"new", "-d", "-s", name});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.err, "tirn-devhost: bad session name " + base::quote(name) + ": " + why + "\n") << name;
  }
  // Nothing was made by the refusals.
  EXPECT_EQ(waitSessions(1), ls);

  ASSERT_EQ(devhost({"new", "-d", "-s", "other", "--", "sleep", "60"}).out, "2\n");
  EXPECT_EQ(plain({"rename", "other", "work"}).err, "tirn-devhost: the name \"work\" is taken by session 1\n");
  Ran renamed = plain({"rename", "1", "main.v2"});
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(plain({"rename", "2", "work"}).status, 0);
  ls = waitSessions(2);
  EXPECT_TRUE(ls.contains("\n1  t-") && ls.contains("  main.v2  ")) << ls;
  EXPECT_EQ(plain({"kill", "work"}).status, 0);
  ls = waitSessions(1);
  EXPECT_TRUE(ls.contains("main.v2")) << ls;
  EXPECT_EQ(plain({"kill", "main.v2"}).status, 0);
  EXPECT_TRUE(serverGone());
}

// A new session has its creator's TERM, agent, display and locale, as ssh
// and tmux's update-environment give them, not those of the command that
// started the server; other variables stay the server's.
TEST_F(DevhostTest, NewSessionsGetTheCreatorsEnvironment) {
  const std::string out = dir_->file("env.txt");
  const std::string show = "echo \"[$SSH_AUTH_SOCK][$DISPLAY][$TERM][$LC_TIME][$FOO]\" > " + out + "; sleep 60";
  // The first command starts the server with its environment.
  Ran first = run(*dir_, kDevhost, {"--state", state(), "new", "-d", "--", "sleep", "60"},
                  {"XDG_RUNTIME_DIR=" + runDir(), "HOME=" + home(), "DISPLAY=:9", "SSH_AUTH_SOCK=/first", "FOO=first"});
  ASSERT_EQ(first.status, 0) << first.err;
  Ran second = run(*dir_, "/usr/bin/env",
                   {"-u", "DISPLAY", "SSH_AUTH_SOCK=/x/agent", "TERM=screen-256color", "LC_TIME=C.UTF-8", "FOO=bar",
                    kDevhost, "--state", state(), "new", "-d", "--", "sh", "-c", show},
                   env());
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(eventually([&] { return readFile(out).ends_with("\n"); }));
  EXPECT_EQ(readFile(out), "[/x/agent][][screen-256color][C.UTF-8][first]\n");
}

TEST_F(DevhostTest, KillServerEndsEverySessionAndTellsTheClients) {
  host::Process& exec = startBackground("exec", {"exec", "--", "sleep", "60"});
  waitSessions(1);
  RawConn watcher(serverSocket());
  ASSERT_TRUE(watcher.ok());
  Ran k = plain({"kill-server"});
  EXPECT_EQ(k.status, 0) << k.err;
  // kill-server returns once the server is gone.
  EXPECT_FALSE(exists(serverSocket()));
  auto st = exec.wait(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, kExecFailed);
  EXPECT_EQ(readFile(dir_->file("exec.err")), "tirn-devhost: the server was stopped (tirn-devhost kill-server)\n");
  auto ev = watcher.next();
  ASSERT_TRUE(ev);
  const auto* notice = std::get_if<pluginapi::Event>(&*ev);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Event, "devhost.ending");
  EXPECT_EQ(notice->Data.text, R"j({"reason":"the server was stopped (tirn-devhost kill-server)"})j");
  EXPECT_FALSE(watcher.next());

  Ran again = plain({"kill-server"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "tirn-devhost: no server is running\n");
}

// How a command with other options replaces an idle server, seen from a
// connection of its own.
TEST_F(DevhostTest, StopIfIdleStopsOnlyAServerNobodyUses) {
  startBackground("exec", {"exec", "--", "sh", "-c", "echo started; exec sleep 60"});
  // Once the command runs, the login helper has had its answer and gone;
  // then the exec is the one client.
  ASSERT_TRUE(eventually([&] { return readFile(dir_->file("exec.out")) == "started\n"; }));
  waitClients(serverSocket(), 1);
  RawConn c(serverSocket());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("1", "devhost.stop", R"({"if_idle":true})"));
  auto busy = c.responses(1);
  ASSERT_TRUE(busy["1"].Error);
  EXPECT_EQ(busy["1"].Error->text(), "E_CONFLICT: the server is in use (1 live session, 1 other client)");
  // The session and its command gone, this connection alone keeps the
  // server.
  ASSERT_EQ(plain({"kill", sessionID()}).status, 0);
  ASSERT_TRUE(background_.back().wait(20s));
  // The command has exited; the server learns it at its next turn.
  int asked = 0;
  ASSERT_TRUE(eventually([&] {
    const std::string id = "clients-" + std::to_string(++asked);
    if (!c.send(id, "devhost.clients")) return false;
    const std::string clients = c.responses(1)[id].Result.text;
    return std::count(clients.begin(), clients.end(), '{') == 2;
  }));
  ASSERT_TRUE(c.send("2", "devhost.stop", R"({"if_idle":true})"));
  auto idle = c.responses(1);
  EXPECT_EQ(idle["2"].Result.text, R"({"stopping":true})") << (idle["2"].Error ? idle["2"].Error->text() : "");
  auto ev = c.next();
  ASSERT_TRUE(ev);
  const auto* notice = std::get_if<pluginapi::Event>(&*ev);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Data.text, R"({"reason":"the server was restarted with other options"})");
  EXPECT_FALSE(c.next());
  EXPECT_FALSE(exists(serverSocket()));
}

// exec's sessions keep no screen in the server: an attach that asks for a
// redraw of one gets none (its client replays the bytes), as does one of a
// session created after devhost.no_screens; a session created before it
// has its redraw.
TEST_F(DevhostTest, ExecSessionsKeepNoScreen) {
  startBackground("exec", {"exec", "--", "sh", "-c", "echo exec-output; exec sleep 60"});
  // Its output has passed through the server.
  ASSERT_TRUE(eventually([&] { return readFile(dir_->file("exec.out")) == "exec-output\n"; }));
  RawConn c(serverSocket());
  ASSERT_TRUE(c.ok());
  auto sessionOf = [](const std::string& result) {
    const size_t at = result.find("\"session_id\":\"");
    return at == std::string::npos ? std::string() : result.substr(at + 14, 18);
  };
  ASSERT_TRUE(c.send("1", "terminal.list"));
  const std::string exec = sessionOf(c.responses(1)["1"].Result.text);
  ASSERT_FALSE(exec.empty());
  ASSERT_TRUE(c.send("2", "terminal.create", R"({"cols":80,"rows":24})"));
  const std::string withScreen = sessionOf(c.responses(1)["2"].Result.text);
  ASSERT_TRUE(c.send("3", "devhost.no_screens"));
  EXPECT_EQ(c.responses(1)["3"].Result.text, "{}");
  ASSERT_TRUE(c.send("4", "terminal.create", R"({"cols":80,"rows":24})"));
  const std::string without = sessionOf(c.responses(1)["4"].Result.text);
  ASSERT_FALSE(withScreen.empty() || without.empty());
  const std::pair<std::string, bool> cases[] = {{exec, false}, {withScreen, true}, {without, false}};
  int asked = 4;
  for (const auto& [session, redrawn] : cases) {
    SCOPED_TRACE(session);
    const std::string id = std::to_string(++asked);
    ASSERT_TRUE(c.send(id, "devhost.attach", R"({"session_id":")" + session + R"(","redraw":true})"));
    const std::string result = c.responses(1)[id].Result.text;
    EXPECT_EQ(result.contains("\"redraw\":"), redrawn) << result;
  }
}

// A large screen with a new true colour in every cell (an image viewer's
// half blocks) draws to far more than a frame: the attach answers the first
// part and the count, the rest comes part by part, in order, once, and the
// whole fed to a fresh model gives the model the session's output makes.
TEST_F(DevhostTest, ARedrawLargerThanAFrameComesInParts) {
  constexpr int kCols = 1000, kRows = 400;
  writeFile(dir_->file("draw.awk"),
            "BEGIN { for (y = 0; y < 398; y++) { if (y) printf \"\\r\\n\"; for (x = 0; x < 1000; x++)\n"
            "  printf \"\\033[38;2;%d;%d;%dm\\033[48;2;%d;%d;%dm\\342\\226\\200\", x % 256, y % 256, (x * y) % 256,\n"
            "    (x + 7) % 256, (y * 3) % 256, (x + y) % 256 }\n"
            "  printf \"\\r\\nall-drawn\" }\n");
  // The echoed line feed, the cells and the last line fill the screen
  // without scrolling: a screen this large leaves the redraw no room for
  // scrollback (screen.h), so a fresh model fed it is the same only so.
  // The whole output stays in the server's buffer, for the reference model.
  ASSERT_EQ(devhost({"--set", "TIRN_DEVHOST_BUFFER=64M", "new", "-d", "--", "sh", "-c",
                     "read _; awk -f " + dir_->file("draw.awk") + "; exec sleep 60"})
                .out,
            "1\n");
  RawConn c(serverSocket());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("l", "terminal.list"));
  const std::string list = c.responses(1)["l"].Result.text;
  const size_t idAt = list.find("\"session_id\":\"");
  ASSERT_NE(idAt, std::string::npos) << list;
  const std::string sid = R"({"session_id":")" + list.substr(idAt + 14, 18) + "\"";
  const std::string size = fmt::format(R"(,"cols":{},"rows":{})", kCols, kRows);
  // The session takes this client's size, then draws.
  ASSERT_TRUE(c.send("a", "devhost.attach", sid + size + "}"));
  ASSERT_FALSE(c.responses(1)["a"].Error);
  ASSERT_TRUE(c.send("w", "terminal.write", sid + R"(,"data":"Cg=="})"));
  ASSERT_FALSE(c.responses(1)["w"].Error);
  std::string stream;
  for (int i = 0; !stream.ends_with("all-drawn"); ++i) {
    const std::string id = fmt::format("r{}", i);
    ASSERT_TRUE(c.send(id, "devhost.read",
                       sid + fmt::format(R"(,"cursor":{},"max_bytes":1048576,"wait_ms":5000}})", stream.size())));
    terminal::ReadResult r;
    ASSERT_TRUE(json::decode(c.responses(1)[id].Result.text, r)) << stream.size();
    ASSERT_FALSE(r.Data.empty() && r.EOF_) << stream.size();
    stream += r.Data.bytes;
  }

  ASSERT_TRUE(c.send("d", "devhost.attach", sid + size + R"(,"redraw":true})"));
  devhost::wire::AttachResult first;
  ASSERT_TRUE(json::decode(c.responses(1)["d"].Result.text, first));
  ASSERT_TRUE(first.Redraw);
  EXPECT_EQ(first.At, stream.size());
  EXPECT_EQ(first.Redraw->bytes.size(), devhost::wire::kRedrawPartBytes);
  const int64_t parts = first.RedrawParts;
  ASSERT_GE(parts, 3);
  auto askPart = [&](int64_t n) {
    const std::string id = fmt::format("p{}", n);
    EXPECT_TRUE(c.send(id, "devhost.redraw_part", sid + fmt::format(R"(,"part":{}}})", n)));
    return c.responses(1)[id];
  };
  auto codeOf = [](const pluginapi::Response& r) { return r.Error ? r.Error->Code : std::string(); };
  EXPECT_EQ(codeOf(askPart(2)), "E_INVALID");  // out of order
  std::string redraw = first.Redraw->bytes;
  for (int64_t n = 1; n < parts; ++n) {
    const pluginapi::Response r = askPart(n);
    devhost::wire::RedrawPartResult p;
    ASSERT_TRUE(!r.Error && json::decode(r.Result.text, p)) << n << " " << codeOf(r);
    redraw += p.Redraw.bytes;
  }
  EXPECT_GT(redraw.size(), size_t{pluginapi::MaxFrameBytes});
  EXPECT_EQ(codeOf(askPart(1)), "E_CONFLICT");  // all given: no longer held

  devhost::Screen fromOutput(kCols, kRows), fromRedraw(kCols, kRows);
  fromOutput.feed(stream);
  fromRedraw.feed(redraw);
  EXPECT_EQ(fromRedraw.difference(fromOutput), "") << redraw.substr(0, 200);
  EXPECT_EQ(fromOutput.scrollbackSize(), 0u);
  EXPECT_TRUE(fromRedraw.text().ends_with("▀▀\nall-drawn")) << fromRedraw.text().substr(0, 100);

  // A detach drops what is held.
  ASSERT_TRUE(c.send("e", "devhost.attach", sid + size + R"(,"redraw":true})"));
  ASSERT_FALSE(c.responses(1)["e"].Error);
  ASSERT_TRUE(c.send("x", "devhost.detach"));
  ASSERT_FALSE(c.responses(1)["x"].Error);
  EXPECT_EQ(codeOf(askPart(1)), "E_CONFLICT");
}

// The server gives a session's login (the home and the directory) to the
// session's own shell alone, as the kernel names it (SO_PEERCRED).
TEST_F(DevhostTest, ASessionsLoginGoesToItsShellAlone) {
  startBackground("exec", {"exec", "--", "sleep", "60"});
  waitSessions(1);
  RawConn c(serverSocket());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("1", "terminal.list"));
  const std::string list = c.responses(1)["1"].Result.text;
  const size_t at = list.find("\"session_id\":\"");
  ASSERT_NE(at, std::string::npos) << list;
  const std::string id = list.substr(at + 14, 18);
  ASSERT_TRUE(c.send("2", "devhost.login", R"({"session_id":")" + id + R"("})"));
  auto refused = c.responses(1);
  ASSERT_TRUE(refused["2"].Error);
  EXPECT_EQ(refused["2"].Error->text(), "E_UNAUTHORIZED: the login of session " + id +
                                            " belongs to its shell, not to process " + std::to_string(::getpid()));
}

TEST_F(DevhostTest, KilledServerLeavesNoStaleSocketAndTakesThePluginAlong) {
  host::Process& exec = startBackground("exec", {"exec", "--", "sleep", "60"});
  waitSessions(1);
  const std::string log = serverLog();
  const pid_t server = std::stoi(logValue(log, "server started", "pid"));
  const pid_t plugin = std::stoi(logValue(log, "server started", "plugin_pid"));
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  auto st = exec.wait(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, kExecFailed);
  EXPECT_TRUE(readFile(dir_->file("exec.err")).starts_with("tirn-devhost: the tirn-devhost server went away"))
      << readFile(dir_->file("exec.err"));
  // The plugin sees its host go and ends with its sessions.
  EXPECT_TRUE(eventually([&] { return !running(plugin); }));
  EXPECT_TRUE(exists(serverSocket()));
  Ran r = devhost({"exec", "--", "echo", "again"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "again\n");
}

TEST_F(DevhostTest, ARunningServerInUseKeepsItsOptions) {
  startBackground("exec", {"exec", "--", "sleep", "60"});
  waitSessions(1);
  Ran r = devhost({"--set", "TIRN_TERMINAL_SHELL=/bin/sh", "history"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tirn-devhost: the running server was started with other options: no --set (this command: --set "
            "TIRN_TERMINAL_SHELL=/bin/sh); it is in use, so it keeps them (tirn-devhost kill-server ends it and "
            "its sessions)\n");
  Ran other = run(*dir_, kDevhost, {"--state", dir_->file("elsewhere"), "history"}, env());
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("--state " + state() + " (this command: --state " + dir_->file("elsewhere") + ")"),
            std::string::npos)
      << other.err;
  // The same options, or none given, are the server's.
  EXPECT_EQ(devhost({"history"}).status, 0);
  // Without --state, the server's state directory, where exec's command
  // line is recorded.
  Ran none = plain({"history"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("sleep 60"), std::string::npos) << none.out;
}

TEST_F(DevhostTest, ServerDirectoryMustBePrivate) {
  const std::string d = runDir() + "/tirn-devhost";
  const std::string elsewhere = dir_->file("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"open to others", [&] { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0755); },
       "its mode 0755 opens it to group or others"},
      {"open to the group", [&] { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0730); },
       "its mode 0730 opens it to group or others"},
      {"a symbolic link to a private directory", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), d.c_str()), 0); },
       "it is a symbolic link"},
      {"another user's",
       [&] {
         ::mkdir(d.c_str(), 0700);
         if (::getuid() == 0) {
           ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         }
       },
       "it belongs to user id 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "another user's" && ::getuid() != 0) continue;
    std::filesystem::remove_all(d);
    ::unlink(d.c_str());
    c.make();
    const std::string says = "tirn-devhost: " + d + " is not a private directory of this user: " + c.why +
                             " (it must be a real directory owned by user id " + std::to_string(::getuid()) +
                             ", closed to group and others)\n";
    Ran r = devhost({"exec", "--", "true"});
    EXPECT_EQ(r.status, kExecFailed);
    EXPECT_EQ(r.err, says);
    Ran ls = plain({"ls"});
    EXPECT_EQ(ls.status, 1);
    EXPECT_EQ(ls.err, says);
    EXPECT_FALSE(exists(d + "/server.sock"));
  }
  std::filesystem::remove_all(d);
  ::unlink(d.c_str());
  // A private directory in one that others may write could be swapped for
  // theirs after the check, the socket with it.
  ASSERT_EQ(::chmod(runDir().c_str(), 0777), 0);
  Ran r = devhost({"exec", "--", "true"});
  ASSERT_EQ(::chmod(runDir().c_str(), 0700), 0);
  EXPECT_EQ(r.status, kExecFailed);
  EXPECT_EQ(r.err, "tirn-devhost: " + d + " is not safe from other users: " + runDir() +
                       " has mode 0777: group or others may write in it, and it is not sticky (each directory above "
                       "it must belong to root or user id " +
                       std::to_string(::getuid()) + " and be writable by no one else, unless it is sticky)\n");
  std::filesystem::remove_all(d);
}

// The shells start with HOME in STATE/home: a state directory that another
// user could have made or written (a fixed name under /tmp) would have
// their .bashrc run as us. Such a directory, or its home or history, is
// refused, and so is a symbolic link planted at the log's name; nothing
// starts and nothing is written.
TEST_F(DevhostTest, StateOthersCouldWriteIsRefusedAndNothingRuns) {
  const std::string st = state(), home = st + "/home", hist = st + "/history", log = st + "/server.log";
  const std::string ran = dir_->file("bashrc-ran"), victim = dir_->file("victim"), elsewhere = dir_->file("elsewhere");
  const std::string bashrc = "touch " + ran + "\n";
  auto plantHome = [&](const std::string& at) {
    ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
    writeFile(at + "/.bashrc", bashrc);
  };
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string says;  // the refusal after "tirn-devhost: "
  } cases[] = {
      {"a state directory everyone may write",
       [&] {
         ASSERT_EQ(::mkdir(st.c_str(), 0777), 0);
         ASSERT_EQ(::chmod(st.c_str(), 0777), 0);
         plantHome(home);
       },
       st + " is not a private directory of this user: its mode 0777 lets group or others write"},
      {"a state directory that is a symbolic link",
       [&] {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), st.c_str()), 0);
       },
       st + " is not a private directory of this user: it is a symbolic link"},
      {"another user's home",
       [&] {
         ASSERT_EQ(::mkdir(st.c_str(), 0700), 0);
         plantHome(home);
         ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
       },
       home + " is not a private directory of this user: it belongs to user id 65534"},
      {"a home that is a symbolic link",
       [&] {
         ASSERT_EQ(::mkdir(st.c_str(), 0700), 0);
         plantHome(elsewhere);
         ASSERT_EQ(::symlink(elsewhere.c_str(), home.c_str()), 0);
       },
       home + " is not a private directory of this user: it is a symbolic link"},
      {"a history the group may write",
       [&] {
         ASSERT_EQ(::mkdir(st.c_str(), 0700), 0);
         ASSERT_EQ(::mkdir(hist.c_str(), 0770), 0);
         ASSERT_EQ(::chmod(hist.c_str(), 0770), 0);
       },
       hist + " is not a private directory of this user: its mode 0770 lets group or others write"},
      {"a log that is a symbolic link",
       [&] {
         ASSERT_EQ(::mkdir(st.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
       },
       "open " + log + ": too many levels of symbolic links"},
      {"a log that is a FIFO",
       [&] {
         ASSERT_EQ(::mkdir(st.c_str(), 0700), 0);
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
       },
       "open " + log + ": not a regular file"},
      {"a dot file in home that others may write",
       [&] {
         ASSERT_EQ(::mkdir(st.c_str(), 0700), 0);
         plantHome(home);
         writeFile(home + "/.bash_profile", bashrc, 0666);
         ASSERT_EQ(::chmod((home + "/.bash_profile").c_str(), 0666), 0);
       },
       home + "/.bash_profile may be changed by another user: its mode 0666 lets group or others write (what " + home +
           " holds must belong to user id " + std::to_string(::getuid()) + " and be writable by it alone)"},
      {"another user's history file",
       [&] {
         ASSERT_EQ(::mkdir(st.c_str(), 0700), 0);
         ASSERT_EQ(::mkdir(hist.c_str(), 0700), 0);
         writeFile(hist + "/t-0123456789abcdef.json", "{}\n", 0600);
         ASSERT_EQ(::chown((hist + "/t-0123456789abcdef.json").c_str(), 65534, 65534), 0);
       },
       hist + "/t-0123456789abcdef.json may be changed by another user: it belongs to user id 65534 (what " + hist +
           " holds must belong to user id " + std::to_string(::getuid()) + " and be writable by it alone)"},
  };
  const std::string rule = " (it must be a real directory owned by user id " + std::to_string(::getuid()) +
                           ", not writable by group or others)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what.starts_with("another user's") && ::getuid() != 0) continue;
    for (const auto& d : {st, elsewhere}) {
      ::unlink(d.c_str());
      std::filesystem::remove_all(d);
    }
    writeFile(victim, "untouched\n", 0600);
    c.make();
    Ran r = devhost({"exec", "--", "true"});
    EXPECT_EQ(r.status, 125);
    const std::string says = "tirn-devhost: " + c.says + (c.says.contains("not a private directory") ? rule : "") +
                             "\n";
    EXPECT_EQ(r.err, says);
    EXPECT_FALSE(exists(serverSocket()));
    EXPECT_FALSE(exists(ran));
    EXPECT_EQ(readFile(victim), "untouched\n");
    if (c.says.contains("not a private directory")) {
      EXPECT_FALSE(exists(log));
    }
  }
  for (const auto& d : {st, elsewhere}) {
    ::unlink(d.c_str());
    std::filesystem::remove_all(d);
  }
  // A fresh one is made private, its home and history with it, and used.
  Ran ok = devhost({"exec", "--", "echo", "ran"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "ran\n");
  for (const auto& d : {st, home, hist}) {
    struct stat sb {};
    ASSERT_EQ(::lstat(d.c_str(), &sb), 0) << d;
    EXPECT_EQ(sb.st_mode & 07777, 0700u) << d;
  }
}

// A state directory of ours beneath one that another user may write (or
// owns, or reaches through a link of theirs) could be renamed away after
// any check and one of theirs put at its name: their .bash_profile would
// run as us under --plugin-home, and our history would land in their
// directory. Every directory on the way is checked, the link's target
// too; a sticky one such as /tmp is fine.
TEST_F(DevhostTest, StateBeneathADirectoryOthersMayChangeIsRefused) {
  const std::string shared = dir_->file("shared"), real = dir_->file("real"), via = dir_->file("via");
  const std::string ran = dir_->file("profile-ran");
  struct Case {
    std::string what;
    std::function<void()> make;  // makes `shared` and what the state is reached by
    std::string by;              // the --state given, under `shared` or `via`
    std::string says;            // the directory and what is wrong with it; empty when accepted
  } cases[] = {
      {"a parent that everyone may write", [&] { ASSERT_EQ(::chmod(shared.c_str(), 0777), 0); }, shared + "/state",
       shared + " has mode 0777: group or others may write in it, and it is not sticky"},
      {"a parent that the group may write", [&] { ASSERT_EQ(::chmod(shared.c_str(), 0775), 0); }, shared + "/state",
       shared + " has mode 0775: group or others may write in it, and it is not sticky"},
      {"another user's parent", [&] { ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0); }, shared + "/state",
       shared + " belongs to user id 65534"},
      {"another user's link on the way",
       [&] {
         ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
         ASSERT_EQ(::symlink(real.c_str(), via.c_str()), 0);
         ASSERT_EQ(::lchown(via.c_str(), 65534, 65534), 0);
       },
       via + "/state", via + " belongs to user id 65534"},
      {"a link whose target lies beneath a parent everyone may write",
       [&] {
         ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
         ASSERT_EQ(::mkdir((shared + "/in").c_str(), 0755), 0);
         ASSERT_EQ(::symlink((shared + "/in").c_str(), via.c_str()), 0);
       },
       via + "/state", shared + " has mode 0777: group or others may write in it, and it is not sticky"},
      {"a sticky parent, as /tmp", [&] { ASSERT_EQ(::chmod(shared.c_str(), 01777), 0); }, shared + "/state", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what.starts_with("another user's") && ::getuid() != 0) continue;
    for (const auto& d : {shared, real, via}) {
      ::unlink(d.c_str());
      std::filesystem::remove_all(d);
    }
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    c.make();
    // What another user would have put there for us to run.
    const std::string st = c.by;
    ASSERT_TRUE(base::mkdirAll(st + "/home", 0700));
    ASSERT_EQ(::chmod(st.c_str(), 0700), 0);
    writeFile(st + "/home/.bash_profile", "touch " + ran + "\n", 0600);
    Ran r = run(*dir_, kDevhost, {"--state", st, "--plugin-home", "exec", "--", "true"}, env());
    if (c.says.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      (void)plain({"kill-server"});  // when the server outlived the command
      continue;
    }
    EXPECT_EQ(r.status, kExecFailed);
    EXPECT_EQ(r.err, "tirn-devhost: " + st + " is not safe from other users: " + c.says +
                         " (each directory above it must belong to root or user id " + std::to_string(::getuid()) +
                         " and be writable by no one else, unless it is sticky)\n");
    EXPECT_FALSE(exists(serverSocket()));
    EXPECT_FALSE(exists(ran));
  }
  for (const auto& d : {shared, real, via}) {
    ::unlink(d.c_str());
    std::filesystem::remove_all(d);
  }
}

// Another user cannot reach our server's directory at all; root can, and
// is refused by its user id.
TEST_F(DevhostTest, ConnectionsFromAnotherUserAreRefused) {
  const std::string setpriv = "/usr/bin/setpriv";
  if (::getuid() != 0 || ::access(setpriv.c_str(), X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run a server as another user";
  const uid_t nobody = 65534;
  // The other user runs copies of the binaries from a directory it can
  // reach: the checkout may lie under one it cannot enter (a 0700
  // mktemp -d, a home directory).
  auto bin = host::TempDir::create("tirn-dh-bin-");
  ASSERT_TRUE(bin);
  ASSERT_EQ(::chmod(bin->path().c_str(), 0755), 0);
  const std::string theirDevhost = bin->file("tirn-devhost");
  for (const std::string name : {"tirn-devhost", "tirn-devhost-login", "tirn-terminal"}) {
    std::error_code ec;
    std::filesystem::copy_file(testsupport::binaryDir() + "/" + name, bin->file(name), ec);
    ASSERT_FALSE(ec) << name << ": " << ec.message();
    ASSERT_EQ(::chmod(bin->file(name).c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(dir_->path().c_str(), 0711), 0);
  const std::string theirRun = dir_->file("their-run"), theirState = dir_->file("their-state");
  for (const auto& d : {theirRun, theirState}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chown(d.c_str(), nobody, nobody), 0);
  }
  auto asNobody = [&](std::vector<std::string> args) {
    host::SpawnOptions o;
    o.path = setpriv;
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", theirDevhost, "--state", theirState};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = host::currentEnviron();
    host::setEnv(o.env, "XDG_RUNTIME_DIR", theirRun);
    host::setEnv(o.env, "HOME", theirState);
    o.newSession = true;
    return o;
  };
  // nobody's own login shell would refuse to run. Repeated log lines fold
  // within 250 ms rather than a second, the wait for the count below.
  constexpr auto kFold = 250ms;
  auto p = host::Process::spawn(
      asNobody({"--set", "TIRN_TERMINAL_SHELL=/bin/sh", "--set",
                fmt::format("TIRN_DEVHOST_TEST_LOG_FOLD_MS={}", kFold.count()), "exec", "--", "sleep", "60"}));
  ASSERT_TRUE(p) << p.error().text();
  const std::string theirSocket = theirRun + "/tirn-devhost/server.sock";
  const std::string theirLog = theirState + "/server.log";
  ASSERT_TRUE(eventually([&] { return readFile(theirLog).contains("msg=\"client connected\""); }))
      << readFile(theirLog);

  RawConn root(theirSocket);
  ASSERT_TRUE(root.ok());
  (void)root.send("1", "devhost.info");
  EXPECT_FALSE(root.next());
  EXPECT_TRUE(eventually([&] {
    return readFile(theirLog).contains("msg=\"refused a connection from another user\" uid=0 pid=");
  })) << readFile(theirLog);
  // A burst from many processes of that user folds into a line and a
  // count for each window it spans, not one line per pid.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  theirSocket.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const auto burstFrom = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::_exit(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  // The windows it spans, one more for the root's refusal before it and
  // one for the server's lag behind the connects (a sanitizer's build
  // forks slowly: a second and more for the 200).
  const auto windows = static_cast<size_t>((std::chrono::steady_clock::now() - burstFrom) / kFold) + 3;
  auto refusals = [&] {
    const std::string log = readFile(theirLog);
    size_t n = 0;
    for (size_t at = log.find("another user"); at != std::string::npos; at = log.find("another user", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return readFile(theirLog).contains("another user (repeated "); })) << readFile(theirLog);
  EXPECT_LE(refusals(), 2 * windows) << readFile(theirLog);

  // Their own commands still reach it.
  auto stop = host::Process::spawn(asNobody({"kill-server"}));
  ASSERT_TRUE(stop);
  auto st = stop->wait(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(p->wait(20s));
  EXPECT_FALSE(exists(theirSocket));
}

// ------------------------------------------------------------------ the server under load

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The frame of a request, as a client writes it.
std::string requestFrame(const std::string& id, const std::string& method, const std::string& params) {
  std::string payload = R"({"type":"request","id":")" + id + R"(","method":")" + method + "\"";
  if (!params.empty()) payload += R"(,"params":)" + params;
  payload += "}";
  const auto n = static_cast<uint32_t>(payload.size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  return frame + payload;
}

// Writes `bytes` again and again while the socket takes them, up to
// `times` times, and stops once the server has taken nothing for `stall`;
// returns how many whole copies it took.
size_t writeUntilHeldBack(int fd, const std::string& bytes, size_t times, std::chrono::milliseconds stall) {
  size_t sent = 0, copies = 0;
  while (copies < times) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      if (sent == bytes.size()) {
        sent = 0;
        ++copies;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;
  }
  return copies;
}

// The id of the server's first session, as the plugin lists it.
std::string firstSessionID(const std::string& socket) {
  RawConn c(socket);
  if (!c.ok() || !c.send("1", "terminal.list")) return "";
  const std::string text = c.responses(1)["1"].Result.text;
  const size_t at = text.find(R"("session_id":")");
  if (at == std::string::npos) return "";
  return text.substr(at + 14, text.find('"', at + 14) - at - 14);
}

// The client id the server's log gave the first connection after `from`.
std::string clientAfter(const std::string& log, size_t from) {
  const size_t line = log.find("msg=\"client connected\" client=", from);
  if (line == std::string::npos) return "";
  const size_t at = log.find("client=", line) + 7;
  return log.substr(at, log.find(' ', at) - at);
}

TEST_F(DevhostTest, AClientsQueuedReadsGoWithItAndDelayNobody) {
  // A session with 1.5 MB kept: a read from cursor 0 replays a whole MiB,
  // some milliseconds of the plugin's time each.
  startBackground("exec", {"--set", "TIRN_TERMINAL_REPLAY_BYTES=4194304", "exec", "--", "sh", "-c",
                           "head -c 1500000 /dev/zero | tr '\\0' x; sleep 60"});
  ASSERT_TRUE(eventually([&] {
    auto cursor = firstSessionCursor(serverSocket());
    return cursor && *cursor >= 1500000;
  }));
  const std::string session = firstSessionID(serverSocket());
  ASSERT_FALSE(session.empty());
  const size_t logFrom = serverLog().size();
  RawConn flood(serverSocket());
  ASSERT_TRUE(flood.ok());
  std::string reads;
  for (int i = 0; i < 2000; ++i)
    reads += requestFrame(std::to_string(i), "terminal.read",
                          R"({"session_id":")" + session + R"(","cursor":0,"max_bytes":1048576})");
  // It queues as much of 2,000 reads as the server takes and leaves
  // without reading an answer.
  (void)writeUntilHeldBack(flood.fd(), reads, 1, 20ms);
  flood.close();
  // Within a second; a sanitizer's build is slower at everything, and its
  // bound still stands far below the seconds the flood would have held the
  // plugin for.
  Ran ls = run(*dir_, kDevhost, {"ls"}, env(), -1, kSanitized ? 5s : 1s);
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find(session), std::string::npos) << ls.out;
  // What it had queued went with it: few of its reads reached the plugin.
  const std::string id = clientAfter(serverLog(), logFrom);
  ASSERT_FALSE(id.empty());
  std::string forwarded;
  ASSERT_TRUE(eventually([&] {
    const std::string log = serverLog();
    const size_t line = log.find("msg=\"client left\" client=" + id + " ");
    if (line == std::string::npos) return false;
    forwarded = logValue(log.substr(0, log.find('\n', line)), "client left", "forwarded");
    return true;
  }));
  EXPECT_LT(std::stoul(forwarded), 200u) << serverLog();
}

TEST_F(DevhostTest, UnreadAnswersAndPartialFramesKeepTheServerSmall) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by design";
  startBackground("exec", {"exec", "--", "sleep", "60"});
  waitSessions(1);
  const pid_t server = std::stoi(logValue(serverLog(), "server started", "pid"));
  (void)plain({"ls"});
  const int64_t startKB = testsupport::rssKB(server);
  ASSERT_GT(startKB, 0);
  int64_t peakKB = startKB;
  {
    // 2,000,000 small requests, their answers never read: the server
    // takes them only as fast as answers are read, so the writer is held
    // back long before the end.
    RawConn flood(serverSocket());
    ASSERT_TRUE(flood.ok());
    std::string block;
    for (int i = 0; i < 1000; ++i) block += requestFrame(std::to_string(i), "terminal.list", "");
    EXPECT_LT(writeUntilHeldBack(flood.fd(), block, 2000, 500ms), 2000u);
    peakKB = std::max(peakKB, testsupport::rssKB(server));
    EXPECT_LT(peakKB, 16 * 1024);
    // Partial frames: six clients each with 8 MiB - 1 of an 8 MiB frame;
    // beyond what all may hold together, the ones holding most go.
    std::list<RawConn> partial;
    const std::string header = {0, static_cast<char>(0x80), 0, 0};
    const std::string body(8u << 20, 'x');
    for (int i = 0; i < 6; ++i) {
      RawConn& c = partial.emplace_back(serverSocket());
      ASSERT_TRUE(c.ok());
      (void)writeUntilHeldBack(c.fd(), header + body.substr(1), 1, 2s);
      peakKB = std::max(peakKB, testsupport::rssKB(server));
    }
    EXPECT_TRUE(eventually([&] { return serverLog().contains("its partial frames passed the bound of all clients'"); }))
        << serverLog();
  }
  EXPECT_LT(peakKB - startKB, 80 * 1024) << "started at " << startKB << " KiB";
  // All gone: back to within 1 MiB of the start.
  int64_t nowKB = 0;
  EXPECT_TRUE(eventually([&] {
    nowKB = testsupport::rssKB(server);
    return nowKB <= startKB + 1024;
  })) << "started at "
      << startKB << " KiB, now " << nowKB << " KiB, peak " << peakKB << " KiB";
}

// ------------------------------------------------------------------ one reader

// The session id of the answer to a terminal.create sent on `c` as "c".
std::string createdOn(RawConn& c) {
  if (!c.send("c", "terminal.create", R"({"cols":80,"rows":24})")) return "";
  const std::string text = c.responses(1)["c"].Result.text;
  const size_t at = text.find("\"session_id\":\"");
  return at == std::string::npos ? "" : text.substr(at + 14, 18);
}

bool typeInto(RawConn& c, const std::string& session, const std::string& text) {
  return c.send("w", "terminal.write",
                R"({"session_id":")" + session + R"(","data":")" + base::base64Encode(text) + "\"}") &&
         c.responses(1)["w"].Error == std::nullopt;
}

// What one follower of a session got, shown and read from cursor 0 to the
// end with reads the server holds until output comes.
struct Followed {
  std::string bytes;
  bool contiguous = true;  // every answer began where the one before ended
  bool ended = false;
  std::string error;
};

Followed follow(const std::string& socket, const std::string& session, int maxBytes = 65536) {
  Followed f;
  RawConn c(socket);
  // Shown here, as a bridge shows it.
  if (!c.send("a", "devhost.attach", R"({"session_id":")" + session + R"("})") || c.responses(1)["a"].Error) {
    f.error = "not attached";
    return f;
  }
  uint64_t cursor = 0;
  for (int i = 0; !f.ended && f.error.empty(); ++i) {
    const std::string id = std::to_string(i);
    if (!c.send(id, "devhost.read",
                R"({"session_id":")" + session + R"(","cursor":)" + std::to_string(cursor) + R"(,"max_bytes":)" +
                    std::to_string(maxBytes) + R"(,"wait_ms":2000})")) {
      f.error = "send failed";
      break;
    }
    auto r = c.responses(1)[id];
    if (r.Error) {
      f.error = r.Error->Code + " " + r.Error->Message;
      break;
    }
    terminal::ReadResult a;
    if (!json::decode(r.Result.text, a)) {
      f.error = "no answer";
      break;
    }
    if (a.Cursor != cursor + a.Data.bytes.size()) f.contiguous = false;
    f.bytes += a.Data.bytes;
    cursor = a.Cursor;
    f.ended = a.EOF_;
  }
  // As a bridge does at the end: the session is closed; the other
  // followers still read it to its end.
  if (f.ended) (void)c.send("close", "terminal.close", R"({"session_id":")" + session + R"("})");
  return f;
}

// Every follower of a busy session gets every byte of it, in order and by
// position, through to the end, however many follow it: the server reads
// each session once and serves them all from what it keeps. Each follower
// closes the session when it sees the end, as a bridge does; the others
// still get the last byte.
TEST_F(DevhostTest, EveryFollowerOfABusySessionGetsEveryByteToTheEnd) {
  startBackground("exec", {"exec", "--", "sleep", "60"});
  waitSessions(1);
  const int kLines = 100000;
  std::string lines;
  for (int i = 1; i <= kLines; ++i) lines += std::to_string(i) + "\r\n";
  struct Case {
    int sessions, followersEach;
  };
  for (const Case& k : {Case{1, 2}, Case{4, 2}, Case{4, 25}}) {
    RawConn producer(serverSocket());
    ASSERT_TRUE(producer.ok());
    std::vector<std::string> ids;
    ids.reserve(static_cast<size_t>(k.sessions));
    for (int s = 0; s < k.sessions; ++s) ids.push_back(createdOn(producer));
    std::vector<Followed> got(static_cast<size_t>(k.sessions * k.followersEach));
    std::vector<std::thread> followers;
    followers.reserve(got.size());
    for (size_t i = 0; i < got.size(); ++i)
      followers.emplace_back([&, i] { got[i] = follow(serverSocket(), ids[i % ids.size()]); });
    for (const auto& id : ids) ASSERT_TRUE(typeInto(producer, id, "seq 1 " + std::to_string(kLines) + "; exit\n"));
    for (auto& t : followers) t.join();
    for (size_t i = 0; i < got.size(); ++i) {
      const Followed& f = got[i];
      const Followed& first = got[i % ids.size()];
      SCOPED_TRACE(std::to_string(k.sessions) + " sessions, follower " + std::to_string(i));
      EXPECT_EQ(f.error, "");
      EXPECT_TRUE(f.ended);
      EXPECT_TRUE(f.contiguous);
      EXPECT_NE(f.bytes.find(lines), std::string::npos) << f.bytes.size();
      EXPECT_EQ(f.bytes, first.bytes);
    }
  }
}

// A viewer slower than the session loses nothing, however much more than
// the server keeps the session prints: the server's reads wait for a
// client that shows the session and keeps reading, as a terminal's output
// waits for the terminal. One that shows it and stops reading holds no one
// back for long: the others read on to the end.
TEST_F(DevhostTest, AViewerThatKeepsReadingLosesNothingAndAStoppedOneHoldsNoOneBack) {
  startBackground("exec", {"--set", "TIRN_DEVHOST_BUFFER=65536", "exec", "--", "sleep", "60"});
  waitSessions(1);
  const int kLines = 100000;  // 588,895 bytes: nine times what is kept
  std::string lines;
  for (int i = 1; i <= kLines; ++i) lines += std::to_string(i) + "\r\n";
  RawConn producer(serverSocket());
  ASSERT_TRUE(producer.ok());
  const std::string session = createdOn(producer);
  RawConn stopped(serverSocket());
  ASSERT_TRUE(stopped.ok());
  ASSERT_TRUE(stopped.send("a", "devhost.attach", R"({"session_id":")" + session + R"("})"));
  ASSERT_FALSE(stopped.responses(1)["a"].Error);
  ASSERT_TRUE(stopped.send("r", "devhost.read", R"({"session_id":")" + session + R"(","cursor":0,"max_bytes":1})"));
  ASSERT_FALSE(stopped.responses(1)["r"].Error);
  // Reads of 256 bytes, a sixty-fourth of the server's own.
  Followed slow;
  std::thread reader([&] { slow = follow(serverSocket(), session, 256); });
  // Both show the session before it prints.
  const bool both = eventually([&] {
    if (!producer.send("s", "devhost.sessions")) return false;
    const std::string text = producer.responses(1)["s"].Result.text;
    const size_t at = text.find(session);
    return at != std::string::npos && text.find("\"attached\":2", at) < text.find('}', at);
  });
  if (!both) {
    (void)typeInto(producer, session, "exit\n");
    reader.join();
    FAIL() << "the reader never showed the session";
  }
  ASSERT_TRUE(typeInto(producer, session, "seq 1 " + std::to_string(kLines) + "; exit\n"));
  reader.join();
  EXPECT_EQ(slow.error, "");
  EXPECT_TRUE(slow.ended);
  EXPECT_TRUE(slow.contiguous);
  EXPECT_NE(slow.bytes.find(lines), std::string::npos) << slow.bytes.size();
  // The stopped one fell behind what is kept, and is told so.
  ASSERT_TRUE(stopped.send("r", "devhost.read", R"({"session_id":")" + session + R"(","cursor":1})"));
  const auto late = stopped.responses(1)["r"];
  ASSERT_TRUE(late.Error);
  EXPECT_EQ(late.Error->Code, "E_CONFLICT");
}

// The reads the server answers from what it keeps speak as the plugin's
// would: a cursor beyond the present or older than what is kept is refused
// with the plugin's texts, terminal.attach says what is kept, a read that
// waits is answered when output comes (a second one answers the first at
// once), and a session whose shell has ended reads to its end, refuses
// input, stays listed as ended and goes when closed.
TEST_F(DevhostTest, ServedReadsSpeakAsThePluginsDo) {
  startBackground("exec", {"--set", "TIRN_DEVHOST_BUFFER=4096", "exec", "--", "sleep", "60"});
  waitSessions(1);
  RawConn c(serverSocket());
  ASSERT_TRUE(c.ok());
  const std::string session = createdOn(c);
  const std::string sid = R"({"session_id":")" + session + "\"";
  // The creator shows the session until it detaches: a viewer that reads
  // nothing would hold the server's reads back until it counts as stalled
  // (a second, feed.cpp), and the output below would wait for that.
  ASSERT_TRUE(c.send("d", "devhost.detach") && c.responses(1).size() == 1);
  // Silent after "done" until it is given a line.
  ASSERT_TRUE(typeInto(c, session, "head -c 20000 /dev/zero | tr '\\0' x; echo; echo do''ne; read x\n"));
  terminal::AttachResult kept;
  ASSERT_TRUE(eventually([&] {
    if (!c.send("a", "terminal.attach", sid + "}")) return false;
    return json::decode(c.responses(1)["a"].Result.text, kept) && kept.Cursor > 20000 && kept.ReplayBytes == 4096;
  }));
  ASSERT_TRUE(eventually([&] {
    if (!c.send("a", "terminal.attach", sid + "}") || !json::decode(c.responses(1)["a"].Result.text, kept))
      return false;
    if (!c.send("r", "terminal.read", sid + R"(,"cursor":)" + std::to_string(kept.Cursor - 300) + "}")) return false;
    terminal::ReadResult tail;
    // Output may have come between the two: only a tail that ends where
    // the attach said is the present.
    return json::decode(c.responses(1)["r"].Result.text, tail) && tail.Data.bytes.ends_with("done\r\n") &&
           tail.Cursor == kept.Cursor;
  }));
  const uint64_t oldest = kept.Cursor - 4096;
  struct Refusal {
    uint64_t cursor;
    std::string code, message;
  };
  for (const Refusal& r : {Refusal{kept.Cursor + 1, "E_INVALID",
                                   "terminal: 参数非法: 读游标 " + std::to_string(kept.Cursor + 1) + " 超过当前偏移 " +
                                       std::to_string(kept.Cursor)},
                           Refusal{0, "E_CONFLICT",
                                   "terminal: 读游标已过期: 游标 0 早于可补读下界 " + std::to_string(oldest) +
                                       "（当前偏移 " + std::to_string(kept.Cursor) + "），请重新对齐"}}) {
    ASSERT_TRUE(c.send("r", "terminal.read", sid + R"(,"cursor":)" + std::to_string(r.cursor) + "}"));
    const auto resp = c.responses(1)["r"];
    ASSERT_TRUE(resp.Error) << "cursor " << r.cursor << ": " << resp.Result.text;
    EXPECT_EQ(resp.Error->Code, r.code);
    EXPECT_EQ(resp.Error->Message, r.message);
  }
  ASSERT_TRUE(c.send("r", "terminal.read", sid + R"(,"cursor":)" + std::to_string(oldest) + R"(,"max_bytes":100})"));
  terminal::ReadResult some;
  ASSERT_TRUE(json::decode(c.responses(1)["r"].Result.text, some));
  EXPECT_EQ(some.Data.bytes, std::string(100, 'x'));
  EXPECT_EQ(some.Cursor, oldest + 100);

  // Reads that wait: the first is answered, empty, by the second; the
  // second by the output that comes.
  const std::string waiting = sid + R"(,"cursor":)" + std::to_string(kept.Cursor) + R"(,"wait_ms":20000})";
  ASSERT_TRUE(c.send("w1", "devhost.read", waiting) && c.send("w2", "devhost.read", waiting));
  terminal::ReadResult first;
  ASSERT_TRUE(json::decode(c.responses(1)["w1"].Result.text, first));
  EXPECT_EQ(first.Bytes, 0);
  EXPECT_EQ(first.Cursor, kept.Cursor);
  RawConn typist(serverSocket());
  ASSERT_TRUE(typeInto(typist, session, "\nexit\n"));
  terminal::ReadResult second;
  ASSERT_TRUE(json::decode(c.responses(1)["w2"].Result.text, second));
  EXPECT_GT(second.Bytes, 0);

  // Its end: read to the last byte, then input refused, listed as ended,
  // gone once closed.
  terminal::ReadResult last;
  uint64_t cursor = second.Cursor;
  ASSERT_TRUE(eventually([&] {
    if (!c.send("r", "devhost.read", sid + R"(,"cursor":)" + std::to_string(cursor) + R"(,"wait_ms":1000})"))
      return false;
    if (!json::decode(c.responses(1)["r"].Result.text, last)) return false;
    cursor = last.Cursor;
    return last.EOF_;
  }));
  ASSERT_TRUE(eventually([&] {
    if (!c.send("w", "terminal.write", sid + R"(,"data":"eA=="})")) return false;
    const auto resp = c.responses(1)["w"];
    return resp.Error && resp.Error->Code == "E_CONFLICT" && resp.Error->Message == "terminal: 会话已关闭";
  }));
  ASSERT_TRUE(c.send("l", "terminal.list"));
  terminal::ListResult listed;
  ASSERT_TRUE(json::decode(c.responses(1)["l"].Result.text, listed));
  const auto it = std::find_if(listed.Sessions.begin(), listed.Sessions.end(),
                               [&](const terminal::Info& i) { return i.SessionID == session; });
  ASSERT_NE(it, listed.Sessions.end());
  EXPECT_TRUE(it->EOF_);
  EXPECT_EQ(it->Cursor, cursor);
  ASSERT_TRUE(c.send("x", "terminal.close", sid + "}"));
  EXPECT_EQ(c.responses(1)["x"].Result.text, R"({"closed":true})");
  ASSERT_TRUE(c.send("l", "terminal.list"));
  EXPECT_EQ(c.responses(1)["l"].Result.text.find(session), std::string::npos);
}

// A client that leaves with a read held and requests at the plugin takes
// them along: the next client, on the descriptor it freed, hears only the
// answers to its own requests, and the others go on being served. Each
// refusal, the server's or the plugin's, reaches the client that asked,
// under its own id, while another client's read stays held; and a read
// still held when the session ends is released with its last bytes and
// eof, not at its wait's end.
TEST_F(DevhostTest, LeavingsAndRefusalsReachOnlyTheirOwnClient) {
  startBackground("exec", {"exec", "--", "sleep", "60"});
  waitSessions(1);
  RawConn owner(serverSocket());
  ASSERT_TRUE(owner.ok());
  const std::string live = createdOn(owner), ended = createdOn(owner);
  ASSERT_FALSE(live.empty() || ended.empty());
  auto readArgs = [](const std::string& session, uint64_t cursor, int waitMs) {
    return R"({"session_id":")" + session + R"(","cursor":)" + std::to_string(cursor) + R"(,"wait_ms":)" +
           std::to_string(waitMs) + "}";
  };
  // Reads `session` from `cursor` with held reads until its end; the
  // answers' bytes, and the cursor after them. Each read may wait longer
  // than RawConn's 20 s: one that the end does not release fails here.
  auto readToEnd = [&](RawConn& c, const std::string& session, uint64_t& cursor) {
    std::string bytes;
    for (int i = 0;; ++i) {
      const std::string id = "end" + std::to_string(i);
      if (!c.send(id, "devhost.read", readArgs(session, cursor, 30000))) return bytes + "<send failed>";
      auto r = c.responses(1);
      terminal::ReadResult a;
      if (!r.contains(id) || r[id].Error || !json::decode(r[id].Result.text, a)) return bytes + "<no answer>";
      bytes += a.Data.bytes;
      cursor = a.Cursor;
      if (a.EOF_) return bytes;
    }
  };
  ASSERT_TRUE(typeInto(owner, ended, "exit\n"));
  uint64_t endedAt = 0;
  ASSERT_FALSE(readToEnd(owner, ended, endedAt).ends_with(">"));
  uint64_t present = 0;
  ASSERT_TRUE(eventually([&] {
    terminal::AttachResult a;
    if (!owner.send("a", "terminal.attach", R"({"session_id":")" + live + R"("})") ||
        !json::decode(owner.responses(1)["a"].Result.text, a))
      return false;
    present = a.Cursor;
    // Once the shell's prompt is out: nothing comes within a read's wait.
    terminal::ReadResult quiet;
    return present > 0 && owner.send("q", "devhost.read", readArgs(live, present, 300)) &&
           json::decode(owner.responses(1)["q"].Result.text, quiet) && quiet.Bytes == 0;
  }));

  // It holds a read of the live session and leaves with a burst of
  // requests for the plugin in flight or queued.
  const size_t logFrom = serverLog().size();
  {
    RawConn leaver(serverSocket());
    ASSERT_TRUE(leaver.ok());
    std::string burst = requestFrame("gone-read", "devhost.read", readArgs(live, present, 30000));
    for (int i = 0; i < 200; ++i) burst += requestFrame("gone-" + std::to_string(i), "terminal.list", "");
    ASSERT_EQ(::write(leaver.fd(), burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  }
  std::string leaverId;
  ASSERT_TRUE(eventually([&] { return !(leaverId = clientAfter(serverLog(), logFrom)).empty(); }));
  ASSERT_TRUE(eventually([&] { return serverLog().contains("msg=\"client left\" client=" + leaverId + " "); }));

  RawConn next(serverSocket()), watcher(serverSocket());
  ASSERT_TRUE(next.ok() && watcher.ok());
  ASSERT_TRUE(watcher.send("held", "devhost.read", readArgs(live, present, 30000)));
  // Refused by the server from what it keeps, and by the plugin for a
  // session it does not know, each under the asker's id.
  const std::string unknown = "t-00000000000dead0";
  // The message's start: the present offset may have moved since.
  struct Refusal {
    std::string id, method, params, code, message;
  };
  const std::vector<Refusal> refusals = {
      {"w-ended", "terminal.write", R"({"session_id":")" + ended + R"(","data":"eA=="})", "E_CONFLICT",
       "terminal: 会话已关闭"},
      {"r-past", "terminal.read", readArgs(live, present + 1000, 0), "E_INVALID",
       "terminal: 参数非法: 读游标 " + std::to_string(present + 1000) + " 超过当前偏移 "},
      {"r-negative", "devhost.read", R"({"session_id":")" + live + R"(","max_bytes":-1,"wait_ms":100})", "E_INVALID",
       "max_bytes 不得为负数"},
      {"w-unknown", "terminal.write", R"({"session_id":")" + unknown + R"(","data":"eA=="})", "E_NOTFOUND",
       "terminal: "},
      {"r-unknown", "devhost.read", readArgs(unknown, 0, 1000), "E_NOTFOUND", "terminal: "},
  };
  for (const Refusal& r : refusals) ASSERT_TRUE(next.send(r.id, r.method, r.params));
  ASSERT_TRUE(next.send("n-list", "terminal.list"));
  auto got = next.responses(refusals.size() + 1);
  EXPECT_EQ(got.size(), refusals.size() + 1);
  for (const auto& [id, resp] : got) EXPECT_FALSE(id.starts_with("gone-")) << id << " is the leaver's";
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.id);
    ASSERT_TRUE(got[r.id].Error);
    EXPECT_EQ(got[r.id].Error->Code, r.code);
    EXPECT_TRUE(got[r.id].Error->Message.starts_with(r.message)) << got[r.id].Error->Message;
  }
  EXPECT_NE(got["n-list"].Result.text.find(live), std::string::npos);
  // Its second held read answers its first, with nothing; the watcher's
  // read of the same session stays held.
  ASSERT_TRUE(next.send("n-w1", "devhost.read", readArgs(live, present, 30000)) &&
              next.send("n-w2", "devhost.read", readArgs(live, present, 30000)));
  auto firstOfNext = next.responses(1);
  terminal::ReadResult empty;
  ASSERT_TRUE(firstOfNext.contains("n-w1"));
  ASSERT_TRUE(json::decode(firstOfNext["n-w1"].Result.text, empty));
  EXPECT_EQ(empty.Bytes, 0);

  // The watcher's read was held through all of it; output releases it, and
  // the next client hears nothing of the leaver's read of the same session.
  ASSERT_TRUE(typeInto(owner, live, "printf 'la''st'; exit\n"));
  auto held = watcher.responses(1);
  ASSERT_TRUE(held.contains("held"));
  terminal::ReadResult first;
  ASSERT_TRUE(json::decode(held["held"].Result.text, first)) << held["held"].Result.text;
  EXPECT_GT(first.Bytes, 0);
  EXPECT_EQ(first.Cursor, present + first.Data.bytes.size());
  uint64_t cursor = first.Cursor;
  const std::string rest = readToEnd(watcher, live, cursor);
  EXPECT_NE((first.Data.bytes + rest).find("last"), std::string::npos) << first.Data.bytes + rest;
  EXPECT_FALSE(rest.ends_with(">")) << rest;
  auto secondOfNext = next.responses(1);
  ASSERT_TRUE(secondOfNext.contains("n-w2"));
  terminal::ReadResult released;
  ASSERT_TRUE(json::decode(secondOfNext["n-w2"].Result.text, released));
  EXPECT_GT(released.Bytes, 0);
  ASSERT_TRUE(next.send("n-clients", "devhost.clients"));
  auto after = next.next();
  ASSERT_TRUE(after);
  const auto* resp = pluginapi::asResponse(*after);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->ID, "n-clients") << "the first thing it hears is its own answer";
}

// A session nobody shows is read at full speed all the same: a million
// lines end while no client reads a byte of them.
TEST_F(DevhostTest, ASessionNobodyShowsIsReadToItsEnd) {
  // Its output, 6.9 MB, is more than the server keeps of it (4 MiB).
  startBackground("exec", {"exec", "--", "sleep", "60"});
  waitSessions(1);
  RawConn c(serverSocket());
  ASSERT_TRUE(c.ok());
  const std::string session = createdOn(c);
  ASSERT_TRUE(c.send("d", "devhost.detach") && c.responses(1).size() == 1);
  ASSERT_TRUE(typeInto(c, session, "seq 1 1000000; exit\n"));
  EXPECT_TRUE(eventually(
      [&] {
        RawConn probe(serverSocket());
        if (!probe.send("s", "devhost.sessions")) return false;
        const std::string text = probe.responses(1)["s"].Result.text;
        const size_t at = text.find(session);
        return at != std::string::npos && text.find("\"ended\":true", at) < text.find('}', at);
      },
      60s));
  // Ended, and listed so until someone closes it.
  EXPECT_NE(plain({"ls"}).out.find("  ended\n"), std::string::npos);
}

// A client that pipelines 300,000 requests and reads its answers is
// served in full, a few at a time: what it sent and the server has not
// routed yet holds it back (its socket fills), and the server stays small.
TEST_F(DevhostTest, APipeliningClientIsServedInFullInLittleMemory) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by design";
  startBackground("exec", {"exec", "--", "sleep", "60"});
  waitSessions(1);
  const pid_t server = std::stoi(logValue(serverLog(), "server started", "pid"));
  const int64_t startKB = testsupport::rssKB(server);
  ASSERT_GT(startKB, 0);
  RawConn flood(serverSocket());
  ASSERT_TRUE(flood.ok());
  // A server without its bound on queued requests (or on their bytes as
  // well) grows by about 14 MiB in the first 60,000 already; one with its
  // bounds grows by less than one however many come.
  const size_t kRequests = 300000;
  std::atomic<size_t> answered{0};
  std::thread reader([&] {
    while (answered < kRequests) {
      auto env = flood.next();
      if (!env) return;
      if (pluginapi::asResponse(*env)) ++answered;
    }
  });
  std::string block;
  for (int i = 0; i < 1000; ++i) block += requestFrame(std::to_string(i), "terminal.list", "");
  int64_t peakKB = 0;
  for (size_t sent = 0; sent < kRequests; sent += 1000) {
    ASSERT_EQ(writeUntilHeldBack(flood.fd(), block, 1, 20s), 1u);
    if (sent % 5000 == 0) peakKB = std::max(peakKB, testsupport::rssKB(server));
  }
  reader.join();
  EXPECT_EQ(answered, kRequests);
  EXPECT_LT(peakKB - startKB, 4 * 1024) << "started at " << startKB << " KiB";
  EXPECT_LT(peakKB, 16 * 1024);
}

TEST_F(DevhostTest, LargeWritesToAShellThatReadsNothingKeepTheServerSmall) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by design";
  // A shell that reads nothing: each write waits for its full terminal,
  // here for 2 ms rather than the plugin's 100.
  const std::string pidFile = dir_->file("sleep.pid");
  startBackground("exec", {"--set", "TIRN_TERMINAL_TEST_WRITE_BUDGET_MS=2", "exec", "--", "sh", "-c",
                           "echo $$ > " + pidFile + "; exec sleep 60"});
  ASSERT_TRUE(eventually([&] { return !readFile(pidFile).empty(); }));
  const pid_t sleeper = std::stoi(readFile(pidFile));
  const pid_t server = std::stoi(logValue(serverLog(), "server started", "pid"));
  (void)plain({"ls"});
  const int64_t startKB = testsupport::rssKB(server);
  ASSERT_GT(startKB, 0);
  const std::string session = firstSessionID(serverSocket());
  ASSERT_FALSE(session.empty());
  {
    // 64 writes of 1 MiB each, the most the plugin takes at once, as fast
    // as the server takes them: it holds only a few at a time.
    RawConn flood(serverSocket());
    ASSERT_TRUE(flood.ok());
    const std::string write = requestFrame("w", "terminal.write",
                                           R"({"session_id":")" + session + R"(","data":")" +
                                               std::string((size_t{1} << 20) / 3 * 4, 'e') + "\"}");
    EXPECT_EQ(writeUntilHeldBack(flood.fd(), write, 64, 20s), 64u);
    const int64_t peakKB = testsupport::rssKB(server);
    EXPECT_LT(peakKB - startKB, 64 * 1024) << "started at " << startKB << " KiB";
  }
  // The shell's end fails the writes still waiting, and the memory goes.
  ASSERT_EQ(::kill(sleeper, SIGTERM), 0);
  ASSERT_TRUE(background_.back().wait(20s));
  int64_t nowKB = 0;
  EXPECT_TRUE(eventually([&] {
    nowKB = testsupport::rssKB(server);
    return nowKB <= startKB + 1024;
  })) << "started at "
      << startKB << " KiB, now " << nowKB << " KiB";
}

TEST_F(DevhostTest, AHalfFrameIsDroppedInTimeAndAnIdleServerStillEnds) {
  host::Process& exec =
      startBackground("exec", {"--set", "TIRN_DEVHOST_TEST_FRAME_LIMIT_MS=300", "exec", "--", "sleep", "60"});
  waitSessions(1);
  RawConn half(serverSocket());
  ASSERT_TRUE(half.ok());
  const std::string frame = requestFrame("1", "terminal.list", "");
  ASSERT_EQ(::send(half.fd(), frame.data(), frame.size() / 2, MSG_NOSIGNAL), static_cast<ssize_t>(frame.size() / 2));
  ASSERT_EQ(plain({"kill", sessionID()}).status, 0);
  ASSERT_TRUE(exec.wait(20s));
  // Nothing but the half frame keeps the server: it gives the frame its
  // time, hangs up, and ends with its last session.
  EXPECT_FALSE(half.next());
  EXPECT_TRUE(serverGone());
  EXPECT_TRUE(eventually([&] { return serverLog().contains("msg=\"server ended\""); }));
  const std::string log = serverLog();
  EXPECT_NE(log.find("why=\"sent part of a frame and not the rest within 300 ms\""), std::string::npos) << log;
  EXPECT_NE(log.find("reason=\"the last session ended and no client is attached\""), std::string::npos) << log;
}

TEST_F(DevhostTest, ServerWhoseDirectoryIsRemovedEndsAndTellsItsClients) {
  host::Process& exec =
      startBackground("exec", {"--set", "TIRN_DEVHOST_TEST_DIR_CHECK_MS=50", "exec", "--", "sleep", "60"});
  waitSessions(1);
  const std::string log = serverLog();
  const pid_t server = std::stoi(logValue(log, "server started", "pid"));
  const pid_t plugin = std::stoi(logValue(log, "server started", "plugin_pid"));
  RawConn watcher(serverSocket());
  ASSERT_TRUE(watcher.ok() && watcher.send("1", "devhost.info"));
  ASSERT_EQ(watcher.responses(1).size(), 1u);
  // A logout's clean-up of the runtime directory.
  std::filesystem::remove_all(runDir() + "/tirn-devhost");
  const std::string reason = "the server's directory " + runDir() + "/tirn-devhost was removed";
  auto ev = watcher.next();
  ASSERT_TRUE(ev);
  const auto* notice = std::get_if<pluginapi::Event>(&*ev);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Event, "devhost.ending");
  EXPECT_EQ(notice->Data.text, R"({"reason":")" + reason + "\"}");
  EXPECT_FALSE(watcher.next());
  auto st = exec.wait(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, kExecFailed);
  EXPECT_EQ(readFile(dir_->file("exec.err")), "tirn-devhost: " + reason + "\n");
  // The plugin, and with it the session, went with the server.
  EXPECT_TRUE(eventually([&] { return !running(server) && !running(plugin); }));
  EXPECT_NE(serverLog().find("msg=\"server ended\" status=1"), std::string::npos) << serverLog();
}

// ------------------------------------------------------------------ the shell under tmux

// The terminal's settings without the window size ("rows 30; columns
// 100;"), which the tests change.
std::string settingsWithoutSize(std::string sttyA) {
  const size_t from = sttyA.find("rows "), to = sttyA.find(';', sttyA.find("columns "));
  if (from != std::string::npos && to != std::string::npos && from < to) sttyA.erase(from, to + 1 - from);
  return sttyA;
}

// What tmux knows of a pane's modes: the alternate screen, the cursor's
// visibility, cursor-key and keypad modes, mouse reporting, the scroll
// region, autowrap, origin and insert modes.
const char* const kPaneModes =
    "alternate=#{alternate_on} cursor=#{cursor_flag} cursor-keys=#{keypad_cursor_flag} keypad=#{keypad_flag} "
    "mouse=#{mouse_standard_flag}#{mouse_button_flag}#{mouse_all_flag}#{mouse_utf8_flag}#{mouse_sgr_flag} "
    "region=#{scroll_region_upper}-#{scroll_region_lower} wrap=#{wrap_flag} origin=#{origin_flag} "
    "insert=#{insert_flag}";

// One tmux server on a private socket; each window (100x30 unless the first
// is told otherwise) runs one tirn-devhost command inside a script that
// records the terminal's settings before and after, and the exit status.
// The script waits for the test to take the pane's modes before
// tirn-devhost starts, and afterwards copies what reaches the pane as input
// into a file. Files of a window are named after it: "a.before", "a.rc", ...
class ShellTest : public DevhostTest {
 protected:
  void SetUp() override {
    DevhostTest::SetUp();
    tmux_ = findProgram("tmux");
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed";
  }
  void TearDown() override {
    if (started_) run(*dir_, tmux_, {"-S", sock(), "kill-server"});
    DevhostTest::TearDown();
  }

  std::string sock() const { return dir_->file("sock"); }
  std::string file(const std::string& name) const { return dir_->file(name); }

  // Opens window `win` running tirn-devhost --state ... `args`, and waits
  // until it shows `ready`.
  void open(const std::string& win, const std::vector<std::string>& args, const std::string& ready, int cols = 100,
            int rows = 30) {
    std::string words;
    for (const auto& a : args) words += " '" + a + "'";
    const std::string f = file(win);
    const std::string script = f + ".sh";
    // The tests may run inside a session of ours, or with an escape key
    // of the person's own.
    writeFile(script, std::string(scriptOutlivesHangup_ ? "trap '' HUP\n" : "") + "export XDG_RUNTIME_DIR=" + runDir() +
                          "\n" + "unset TIRN_DEVHOST TIRN_DEVHOST_ESCAPE\n" + "export HOME=" + home() + "\n" +
                          (startDir_.empty() ? "" : "cd " + startDir_ + "\n") + "ulimit -c 0\n" + "stty -a > " + f +
                          ".before\n" + "echo pane-ready\n" + "while [ ! -e " + f + ".start ]; do sleep 0.01; done\n" +
                          // The inner sh becomes tirn-devhost, so its pid is the devhost's.
                          "sh -c 'echo $$ > " + f + ".pid; exec " + kDevhost + " --state " + state() + words + "'\n" +
                          "echo $? > " + f + ".rc.tmp; mv " + f + ".rc.tmp " + f + ".rc\n" + "stty -a > " + f +
                          ".after.tmp; mv " + f + ".after.tmp " + f + ".after\n" + "echo pane-done\n" +
                          "stty raw -echo; exec cat > " + f + ".input\n");
    std::vector<std::string> cmd = {"-S", sock()};
    if (!started_) {
      cmd.insert(cmd.end(), {"-f", "/dev/null", "new-session", "-d", "-s", "t", "-n", win, "-x", std::to_string(cols),
                             "-y", std::to_string(rows)});
    } else {
      cmd.insert(cmd.end(), {"new-window", "-d", "-t", "t", "-n", win});
    }
    cmd.push_back("sh " + script);
    Ran r = run(*dir_, tmux_, cmd, {"TERM=xterm"});
    ASSERT_EQ(r.status, 0) << r.err;
    started_ = true;
    ASSERT_TRUE(waitScreen("pane-ready", 20s, win)) << screen(win);
    modesBefore_[win] = paneModes(win);
    writeFile(f + ".start", "");
    ASSERT_TRUE(waitScreen(ready, 20s, win)) << screen(win);
  }
  // A window with a new session in it, up to the shell's first prompt: keys
  // typed before it are echoed by the terminal and then again by the
  // shell's line editor, which then counts its columns from the wrong place.
  void start(const std::vector<std::string>& extra = {}, const std::string& win = "a", int cols = 100, int rows = 30) {
    std::vector<std::string> args = extra;
    args.emplace_back("new");
    const std::string started = " s lists the sessions\n";
    open(win, args, started, cols, rows);
    ASSERT_TRUE(eventually([&] {
      const std::string s = screen(win);
      const size_t at = s.find(started);
      return at != std::string::npos && s.find_first_not_of(" \n", at + started.size()) != std::string::npos;
    })) << screen(win);
  }

  std::string target(const std::string& win) const { return "t:" + win; }
  std::string capture(const std::vector<std::string>& flags, const std::string& win = "a") {
    std::vector<std::string> args = {"-S", sock(), "capture-pane", "-t", target(win), "-p", "-S", "-200"};
    args.insert(args.end(), flags.begin(), flags.end());
    return run(*dir_, tmux_, args).out;
  }
  // The pane's text, wrapped lines joined.
  std::string screen(const std::string& win = "a") { return capture({"-J"}, win); }
  bool waitScreen(const std::string& text, std::chrono::milliseconds limit = 20s, const std::string& win = "a") {
    return eventually([&] { return screen(win).contains(text); }, limit);
  }
  std::string paneModes(const std::string& win = "a") {
    return run(*dir_, tmux_, {"-S", sock(), "display", "-p", "-t", target(win), kPaneModes}).out;
  }
  void type(const std::string& line, const std::string& win = "a") {
    run(*dir_, tmux_, {"-S", sock(), "send-keys", "-t", target(win), "-l", "--", line});
    run(*dir_, tmux_, {"-S", sock(), "send-keys", "-t", target(win), "Enter"});
  }
  // Ctrl-] d and Ctrl-] s.
  void detach(const std::string& win = "a") {
    run(*dir_, tmux_, {"-S", sock(), "send-keys", "-t", target(win), "-H", "1d", "64"});
  }
  void showList(const std::string& win = "a") {
    run(*dir_, tmux_, {"-S", sock(), "send-keys", "-t", target(win), "-H", "1d", "73"});
  }
  // Bytes as keys, in hexadecimal ("01", "64").
  void keys(const std::vector<std::string>& hex, const std::string& win = "a") {
    std::vector<std::string> args = {"-S", sock(), "send-keys", "-t", target(win), "-H"};
    args.insert(args.end(), hex.begin(), hex.end());
    run(*dir_, tmux_, args);
  }
  pid_t devhostPid(const std::string& win = "a") { return std::stoi(readFile(file(win + ".pid"))); }

  // Waits for the script to record how the run ended; returns its status.
  int waitEnd(const std::string& win = "a") {
    if (!eventually([&] { return exists(file(win + ".after")); })) {
      ADD_FAILURE() << "tirn-devhost did not end\n" << screen(win);
      return -1;
    }
    return std::stoi(readFile(file(win + ".rc")));
  }
  // The settings and the modes are those found before tirn-devhost ran;
  // text after it shows without leftover colours or attributes, and a paste
  // arrives as it was, without the brackets a program may have asked for.
  void expectTerminalAsBefore(const std::string& win = "a") {
    const std::string before = readFile(file(win + ".before")), after = readFile(file(win + ".after"));
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(settingsWithoutSize(after), settingsWithoutSize(before));
    // tmux shows the line once it has taken in everything written before it.
    // Rows as they are: a line that filled the last row joins the next.
    ASSERT_TRUE(eventually([&] { return capture({}, win).contains("\npane-done\n"); })) << screen(win);
    EXPECT_EQ(paneModes(win), modesBefore_[win]);
    const std::string styled = capture({"-e"}, win);
    EXPECT_NE(styled.find("\npane-done\n"), std::string::npos) << styled;
    run(*dir_, tmux_, {"-S", sock(), "set-buffer", "-b", "probe", "paste-probe"});
    run(*dir_, tmux_, {"-S", sock(), "paste-buffer", "-p", "-b", "probe", "-t", target(win)});
    const std::string input = file(win + ".input");
    EXPECT_TRUE(eventually([&] { return readFile(input).contains("probe"); }));
    EXPECT_EQ(readFile(input), "paste-probe");
  }
  // A new tirn-devhost, in window b, starts, runs a command and ends well:
  // what ended the one before left nothing in its way.
  void expectAFreshStart() {
    start({}, "b");
    type("echo fresh-$((6*7))", "b");
    ASSERT_TRUE(waitScreen("fresh-42", 20s, "b")) << screen("b");
    type("exit", "b");
    EXPECT_EQ(waitEnd("b"), 0);
  }

  std::string tmux_;
  bool started_ = false;
  // The windows' scripts ignore SIGHUP, and so record how tirn-devhost ended
  // when the terminal hangs up.
  bool scriptOutlivesHangup_ = false;
  std::map<std::string, std::string> modesBefore_;  // per window
  // Where the windows' tirn-devhost runs; empty: the test's own directory.
  std::string startDir_;
};

TEST_F(ShellTest, TypedCommandShowsItsOutputAndExitLeavesTheTerminalSane) {
  start();
  type("echo typed-$((6*7))");
  ASSERT_TRUE(waitScreen("typed-42")) << screen();
  type("exit");
  EXPECT_EQ(waitEnd(), 0);
  expectTerminalAsBefore();
  // Raw mode is really gone: the settings say so, not only the comparison.
  EXPECT_NE(readFile(file("a.after")).find(" icanon"), std::string::npos);
  EXPECT_EQ(readFile(file("a.after")).find("-icanon"), std::string::npos);
  // The last session has ended and nobody is attached: the server is gone.
  EXPECT_TRUE(serverGone());
  // What was typed is in the history, Enter included. The keys may come
  // in several chunks: put them back together oldest first.
  Ran h = devhost({"history"});
  std::vector<std::string> chunks;
  std::istringstream in(h.out);
  for (std::string l; std::getline(in, l);) {
    auto e = parseHistoryLine(l);
    ASSERT_TRUE(e) << l;
    chunks.insert(chunks.begin(), e->input);
  }
  std::string typed;
  for (const auto& c : chunks) typed += c;
  EXPECT_EQ(typed, "echo typed-$((6*7))^Mexit^M") << h.out;
}

// In a terminal as with exec: the login shell, at home, in the directory
// tirn-devhost ran in; a second session from the menu starts there too.
TEST_F(ShellTest, TheSessionIsYourLoginShellWhereYouStartedIt) {
  const std::string shell = accountShell();
  if (shell.empty()) GTEST_SKIP() << "this account's shell is no POSIX one";
  startDir_ = dir_->file("work");
  ASSERT_EQ(::mkdir(startDir_.c_str(), 0700), 0);
  start();
  type(R"(echo "home=$HOME dir=$(pwd) zero=$0")");
  const std::string want = "home=" + home() + " dir=" + startDir_ + " zero=-" + shell.substr(shell.rfind('/') + 1);
  ASSERT_TRUE(waitScreen(want)) << screen();
  showList();
  ASSERT_TRUE(waitScreen("q to quit")) << screen();
  type("n");
  ASSERT_TRUE(eventually([&] { return waitSessions(2).contains("attached"); }));
  type("pwd");
  ASSERT_TRUE(eventually([&] {
    const std::string sc = screen();
    return sc.find("\n" + startDir_ + "\n", sc.rfind("pwd")) != std::string::npos;
  })) << screen();
}

TEST_F(ShellTest, WindowSizeFollowsTheTerminal) {
  start();
  type("stty size");
  ASSERT_TRUE(waitScreen("\n30 100\n")) << screen();
  ASSERT_EQ(run(*dir_, tmux_, {"-S", sock(), "resize-window", "-t", target("a"), "-x", "120", "-y", "40"}).status, 0);
  // The new size travels by SIGWINCH and terminal.resize; ask until it shows.
  EXPECT_TRUE(eventually(
      [&] {
        type("stty size");
        return waitScreen("\n40 120\n", 500ms);
      },
      20s))
      << screen();
}

// Two terminals of two sizes on one session: the session has the size of
// the one active in it most recently, the other says what it shows, and
// when the larger one leaves, the session takes the remaining one's size
// at once.
TEST_F(ShellTest, SessionSizeFollowsTheLatestClientAndComesBackWhenItLeaves) {
  start();
  type("echo first-$((6*7))");
  ASSERT_TRUE(waitScreen("first-42")) << screen();
  open("b", {"attach", "1"}, "attached to t-");
  ASSERT_EQ(run(*dir_, tmux_, {"-S", sock(), "resize-window", "-t", target("b"), "-x", "110", "-y", "32"}).status, 0);
  EXPECT_TRUE(eventually(
      [&] {
        type("stty size", "b");
        return waitScreen("\n32 110\n", 500ms, "b");
      },
      20s))
      << screen("b");
  // The first terminal, 100x30, shows the session's top-left part.
  EXPECT_TRUE(waitScreen("\n32 110\n")) << screen();
  detach("b");
  EXPECT_EQ(waitEnd("b"), 0);
  type("stty size");
  EXPECT_TRUE(waitScreen("\n30 100\n")) << screen();
  type("exit");
  EXPECT_EQ(waitEnd(), 0);
}

// A terminal smaller than its session (a larger client is the latest)
// shows the session's top-left part, drawn from its screen, as tmux draws
// a smaller client: long lines are cut at its edge rather than wrapped,
// and the session's last rows do not land on its own last row. Once it is
// the latest again, the session takes its size and its output comes as it
// is.
TEST_F(ShellTest, ASmallerTerminalShowsTheTopLeftOfItsSession) {
  start();
  open("b", {"attach", "1"}, "attached to t-");
  ASSERT_EQ(run(*dir_, tmux_, {"-S", sock(), "resize-window", "-t", target("b"), "-x", "60", "-y", "15"}).status, 0);
  ASSERT_TRUE(waitScreen("session 60x15")) << screen();
  // Typing here makes this terminal, 100x30, the latest again.
  type(
      "clear; for i in $(seq 1 29); do printf 'row-%02d %s\\n' $i $(printf 'x%.0s' $(seq 1 80)); done; "
      "printf last-row");
  ASSERT_TRUE(waitScreen("last-row")) << screen();
  std::string want;
  for (int i = 1; i <= 15; ++i) want += fmt::format("row-{:02} {}\n", i, std::string(53, 'x'));
  // The pane's rows as they are now, without its history.
  const auto shown = [&] { return run(*dir_, tmux_, {"-S", sock(), "capture-pane", "-t", target("b"), "-p"}).out; };
  EXPECT_TRUE(eventually([&] { return shown() == want; })) << shown();
  // b is the latest once it types: the session is 60x15, its output as it
  // comes, after the screen drawn again at that size. (The shell's line
  // editor loses its place in a resize after "last-row": clear first. The
  // line typed may fill the row: the output may join it in a capture.)
  type("clear", "b");
  type("echo in-b-$((6*7))", "b");
  ASSERT_TRUE(waitScreen("in-b-42\n", 20s, "b")) << screen("b");
  type("stty size", "b");
  ASSERT_TRUE(waitScreen("15 60\n", 20s, "b")) << screen("b");
  detach("b");
  EXPECT_EQ(waitEnd("b"), 0);
}

// The plugin refuses windows wider or taller than 1000: the session gets
// 1000, both when it is created and when the window grows.
TEST_F(ShellTest, WindowsOverAThousandAreClamped) {
  start({}, "a", 1200, 30);
  type("stty size");
  ASSERT_TRUE(waitScreen("\n30 1000\n")) << screen();
  ASSERT_EQ(run(*dir_, tmux_, {"-S", sock(), "resize-window", "-x", "1100", "-y", "1005"}).status, 0);
  EXPECT_TRUE(eventually(
      [&] {
        type("stty size");
        return waitScreen("\n1000 1000\n", 500ms);
      },
      20s));
}

// The heart of the server: a session outlives the terminal that opened it.
TEST_F(ShellTest, DetachedSessionSurvivesTheClientAndIsReattachedFromAnotherTerminal) {
  start();
  // The output comes only once the client that opened the session is gone.
  type("echo armed; while [ ! -e " + file("go") + " ]; do sleep 0.02; done; echo missed-$((6*7)); touch " +
       file("done"));
  ASSERT_TRUE(waitScreen("\narmed")) << screen();
  detach();
  EXPECT_EQ(waitEnd(), 0);
  expectTerminalAsBefore();
  EXPECT_NE(screen().find("tirn-devhost: detached from t-"), std::string::npos) << screen();
  const std::string ls = waitSessions(1);
  EXPECT_NE(ls.find("  detached\n"), std::string::npos) << ls;
  writeFile(file("go"), "");
  ASSERT_TRUE(eventually([&] { return exists(file("done")); }));

  open("b", {"attach"}, "attached to t-");
  ASSERT_TRUE(waitScreen("missed-42", 20s, "b")) << screen("b");
  // Drawn from the server's screen: what the first terminal showed is
  // there once, with what came since.
  const std::string b = screen("b");
  EXPECT_NE(b.find("\narmed\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("\narmed\n"), b.rfind("\narmed\n")) << b;
  EXPECT_NE(plain({"ls"}).out.find("  attached\n"), std::string::npos);
  type("echo again-$((6*7))", "b");
  ASSERT_TRUE(waitScreen("again-42", 20s, "b")) << screen("b");
  type("exit", "b");
  EXPECT_EQ(waitEnd("b"), 0);
  expectTerminalAsBefore("b");
  EXPECT_TRUE(serverGone());
}

// The shell's end ends the client, as tmux's does, when no other session
// is open for people: one that has ended too, or exec's, does not count.
// And a named session is attached by its name.
TEST_F(ShellTest, TheShellsEndEndsTheClientWhenNoOtherSessionIsOpen) {
  // The exec keeps the server up while the first session ends.
  startBackground("exec", {"exec", "--", "sleep", "60"});
  waitSessions(1);
  ASSERT_EQ(devhost({"new", "-d", "--", "true"}).out, "1\n");
  ASSERT_TRUE(eventually([&] { return plain({"ls"}).out.contains("  ended\n"); }));
  ASSERT_EQ(devhost({"new", "-d", "-s", "mine"}).out, "2\n");
  open("a", {"attach", "mine"}, "attached to t-");
  type("echo in-$((6*7)); exit");
  ASSERT_TRUE(waitScreen("in-42")) << screen();
  EXPECT_EQ(waitEnd(), 0);
  const std::string sc = screen();
  EXPECT_TRUE(sc.contains("[tirn-devhost: session 2 ended]")) << sc;
  EXPECT_FALSE(sc.contains("q to quit")) << sc;
  expectTerminalAsBefore();
}

// The titles a program set go with the detach: the terminal's own comes
// back from its title stack.
TEST_F(ShellTest, TheTerminalsTitleComesBackAfterADetach) {
  const auto title = [&] {
    return run(*dir_, tmux_, {"-S", sock(), "display", "-p", "-t", target("a"), "#{pane_title}"}).out;
  };
  start();
  const std::string outer = title();
  type("printf '\\033]2;inner-title\\007'");
  ASSERT_TRUE(eventually([&] { return title() == "inner-title\n"; })) << title();
  detach();
  EXPECT_EQ(waitEnd(), 0);
  EXPECT_EQ(title(), outer);
  EXPECT_NE(outer, "inner-title\n");
}

// A detached session whose shell ends shows as ended while the server has
// reason to stay (another live session), and the server ends once no live
// session is left.
TEST_F(ShellTest, EndedDetachedSessionsAreListedAndTheServerEndsWithTheLast) {
  start({}, "a");
  detach("a");
  EXPECT_EQ(waitEnd("a"), 0);
  start({}, "b");
  type("while [ ! -e " + file("go") + " ]; do sleep 0.02; done; exit", "b");
  detach("b");
  EXPECT_EQ(waitEnd("b"), 0);
  writeFile(file("go"), "");
  std::string ls;
  EXPECT_TRUE(eventually([&] {
    ls = plain({"ls"}).out;
    return ls.contains("\n1  t-") && ls.contains("  detached\n2  t-") && ls.ends_with("  ended\n");
  })) << ls;
  Ran k = plain({"kill", "1"});
  EXPECT_EQ(k.status, 0) << k.err;
  EXPECT_TRUE(serverGone());
}

TEST_F(ShellTest, TwoTerminalsShowOneSession) {
  start();
  type("echo first-$((6*7))");
  ASSERT_TRUE(waitScreen("first-42")) << screen();
  open("b", {"attach", "1"}, "attached to t-");
  EXPECT_NE(plain({"ls"}).out.find("  attached (2 clients)\n"), std::string::npos) << plain({"ls"}).out;
  // Either may type; both see the output.
  type("echo from-b-$((6*7))", "b");
  ASSERT_TRUE(waitScreen("from-b-42", 20s, "b")) << screen("b");
  ASSERT_TRUE(waitScreen("from-b-42", 20s, "a")) << screen("a");
  type("echo from-a-$((6*7))", "a");
  ASSERT_TRUE(waitScreen("from-a-42", 20s, "a")) << screen("a");
  ASSERT_TRUE(waitScreen("from-a-42", 20s, "b")) << screen("b");
  // One leaves; the other stays.
  detach("b");
  EXPECT_EQ(waitEnd("b"), 0);
  type("echo still-$((6*7))", "a");
  ASSERT_TRUE(waitScreen("still-42", 20s, "a")) << screen("a");
  type("exit", "a");
  EXPECT_EQ(waitEnd("a"), 0);
  EXPECT_TRUE(serverGone());
}

// A session that ends while one of its terminals is stopped: the other
// sees the end first and closes it, and the stopped one, continued, still
// shows the last line before it says the session ended.
TEST_F(ShellTest, EveryTerminalShowsTheLastOutputBeforeTheEnd) {
  start();
  open("b", {"attach", "1"}, "attached to t-");
  ASSERT_EQ(::kill(devhostPid("b"), SIGSTOP), 0);
  type("seq 1 20000; exit", "a");
  EXPECT_EQ(waitEnd("a"), 0);
  ASSERT_EQ(::kill(devhostPid("b"), SIGCONT), 0);
  EXPECT_EQ(waitEnd("b"), 0);
  for (const std::string win : {"a", "b"}) {
    ASSERT_TRUE(eventually([&] { return capture({}, win).contains("\npane-done\n"); })) << screen(win);
    const std::string text = capture({}, win);
    const size_t last = text.find("\n20000\n"), ended = text.find(" ended]\n");
    EXPECT_NE(last, std::string::npos) << win << ":\n" << text;
    EXPECT_LT(last, ended) << win << ":\n" << text;
  }
}

TEST_F(ShellTest, ListReattachReplaysMissedOutput) {
  start();
  // The output comes only once the test has seen the list.
  type("while [ ! -e " + file("go") + " ]; do sleep 0.02; done; echo missed-$((6*7)); touch " + file("done"));
  showList();
  ASSERT_TRUE(waitScreen("q to quit")) << screen();
  ASSERT_NE(screen().find("left t-"), std::string::npos);
  writeFile(file("go"), "");
  ASSERT_TRUE(eventually([&] { return exists(file("done")); }));
  type("1");
  ASSERT_TRUE(waitScreen("missed-42")) << screen();
  const std::string s = screen();
  EXPECT_LT(s.find("attached to t-"), s.find("missed-42")) << s;
  // The shell is live again.
  type("echo again-$((6*7))");
  ASSERT_TRUE(waitScreen("again-42")) << screen();
  type("exit");
  EXPECT_EQ(waitEnd(), 0);
  expectTerminalAsBefore();
}

TEST_F(ShellTest, OutputPastTheReplayWindowIsReportedLostWithItsCount) {
  start({"--set", "TIRN_TERMINAL_REPLAY_BYTES=1024", "--set", "TIRN_DEVHOST_BUFFER=4096"});
  // Exactly 200000 bytes come while nobody is attached, far more than the
  // window and the terminal's buffer hold: they can only all be written
  // while the server reads on. Then the shell waits for a line, silent.
  type("echo armed; while [ ! -e " + file("go") +
       " ]; do sleep 0.02; done; head -c 200000 /dev/zero | tr '\\0' x; read x");
  ASSERT_TRUE(waitScreen("\narmed")) << screen();
  detach();
  EXPECT_EQ(waitEnd(), 0);
  // Where the first terminal left off; the shell says nothing until "go".
  const auto left = firstSessionCursor(serverSocket());
  ASSERT_TRUE(left);
  writeFile(file("go"), "");
  // Until the server has read all of it, some may still sit in the
  // terminal and come live instead of being lost.
  ASSERT_TRUE(eventually([&] { return firstSessionCursor(serverSocket()) == *left + 200000; }));
  // The redraw's scrollback pushes "attached to" out of what the test
  // looks at.
  open("b", {"attach"},
       "[tirn-devhost: 195904 bytes of output came while you were away, more than the server keeps; the "
       "screen above is the session's as it is now]");
  // The screen is the session's last: its rows are full of the x's, and
  // the notice comes after them.
  const std::string b = screen("b");
  EXPECT_LT(b.rfind(std::string(100, 'x')), b.find("195904 bytes")) << b;
  type("", "b");
  type("echo alive-$((6*7))", "b");
  ASSERT_TRUE(waitScreen("alive-42", 20s, "b")) << screen("b");
  type("exit", "b");
  EXPECT_EQ(waitEnd("b"), 0);
}

TEST_F(ShellTest, PluginDeathRestoresTheTerminalAndTheNextStartIsClean) {
  start();
  // The shell's parent is the plugin.
  type("kill -9 $PPID");
  ASSERT_TRUE(waitScreen("tirn-devhost: the plugin exited (signal: killed)")) << screen();
  EXPECT_EQ(waitEnd(), 1);
  expectTerminalAsBefore();
  expectAFreshStart();
}

TEST_F(ShellTest, KilledServerRestoresTheTerminalAndTheNextStartIsClean) {
  start();
  type("echo ready-$((6*7))");
  ASSERT_TRUE(waitScreen("ready-42")) << screen();
  ASSERT_EQ(::kill(std::stoi(logValue(serverLog(), "server started", "pid")), SIGKILL), 0);
  ASSERT_TRUE(waitScreen("tirn-devhost: the tirn-devhost server went away")) << screen();
  EXPECT_EQ(waitEnd(), 1);
  expectTerminalAsBefore();
  expectAFreshStart();
}

TEST_F(ShellTest, TerminationSignalRestoresTheTerminalAndLeavesTheSession) {
  start();
  type("echo ready-$((6*7))");
  ASSERT_TRUE(waitScreen("ready-42")) << screen();
  const pid_t pid = std::stoi(readFile(file("a.pid")));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitEnd(), 128 + SIGTERM);
  expectTerminalAsBefore();
  EXPECT_NE(waitSessions(1).find("  detached\n"), std::string::npos);
}

// The terminal goes away under an attached client (tmux, killed, hangs it
// up): the client ends at once, as a hang-up ends a program (by SIGHUP,
// without the exit handlers, in which a sanitizer's leak check would wait
// for ever on a stop that the hang-up's SIGCONT discards), and leaves the
// session running, detached.
TEST_F(ShellTest, HangupEndsTheClientAndLeavesTheSessionDetached) {
  scriptOutlivesHangup_ = true;
  start();
  type("echo ready-$((6*7))");
  ASSERT_TRUE(waitScreen("ready-42")) << screen();
  const pid_t pid = devhostPid();
  ASSERT_EQ(run(*dir_, tmux_, {"-S", sock(), "kill-server"}).status, 0);
  EXPECT_TRUE(eventually([&] { return !running(pid); })) << "tirn-devhost " << pid << " outlived its terminal";
  ASSERT_TRUE(eventually([&] { return exists(file("a.rc")); }));
  EXPECT_EQ(readFile(file("a.rc")), std::to_string(128 + SIGHUP) + "\n");
  EXPECT_NE(waitSessions(1).find("  detached\n"), std::string::npos);
}

// The shells' process ids as the list shows them ("  1) t-...  /bin/bash
// pid 123  started ..."), from its last showing.
std::vector<pid_t> listedPids(const std::string& screen) {
  const size_t from = screen.rfind("[tirn-devhost: ");
  std::vector<pid_t> pids;
  std::istringstream in(screen.substr(from == std::string::npos ? 0 : from));
  for (std::string l; std::getline(in, l);) {
    const size_t at = l.find("  pid ");
    if (l.starts_with("  ") && at != std::string::npos) pids.push_back(std::stoi(l.substr(at + 6)));
  }
  return pids;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Two sessions; the list's q asks first, as both still run, and then closes
// both.
TEST_F(ShellTest, QuitFromTheListClosesEverything) {
  start();
  showList();
  ASSERT_TRUE(waitScreen("q to quit")) << screen();
  type("n");
  ASSERT_TRUE(waitScreen("attached to t-")) << screen();
  type("echo second-$((6*7))");
  ASSERT_TRUE(waitScreen("second-42")) << screen();
  showList();
  ASSERT_TRUE(eventually([&] {
    const std::string s = screen();
    return s.contains("  2) t-") && s.rfind("q to quit") > s.find("second-42");
  })) << screen();
  const std::vector<pid_t> shells = listedPids(screen());
  ASSERT_EQ(shells.size(), 2u) << screen();

  type("q");
  ASSERT_TRUE(waitScreen("2 sessions are still running; close them and quit? [y/N]")) << screen();
  type("n");
  ASSERT_TRUE(eventually([&] {
    const std::string s = screen();
    return s.rfind("q to quit") > s.rfind("[y/N]");
  })) << screen();
  EXPECT_FALSE(exists(file("a.rc")));
  type("q");
  ASSERT_TRUE(eventually([&] {
    const std::string s = screen();
    return s.rfind("[y/N]") > s.rfind("q to quit");
  })) << screen();
  type("y");
  EXPECT_EQ(waitEnd(), 0);
  expectTerminalAsBefore();
  for (pid_t pid : shells) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
}

// "c NUMBER" closes one session; the others keep running.
TEST_F(ShellTest, OneSessionClosesFromTheList) {
  start();
  showList();
  ASSERT_TRUE(waitScreen("q to quit")) << screen();
  type("n");
  ASSERT_TRUE(waitScreen("attached to t-")) << screen();
  showList();
  ASSERT_TRUE(waitScreen("  2) t-")) << screen();
  const std::vector<pid_t> shells = listedPids(screen());
  ASSERT_EQ(shells.size(), 2u) << screen();

  type("c 3");
  ASSERT_TRUE(waitScreen("no such choice: c 3")) << screen();
  type("c 1");
  ASSERT_TRUE(waitScreen("[tirn-devhost: closed t-")) << screen();
  ASSERT_TRUE(waitScreen("q to quit")) << screen();
  const std::string s = screen();
  // The other keeps its number.
  const std::string list = s.substr(s.rfind("[tirn-devhost: closed t-"));
  EXPECT_NE(list.find("  2) t-"), std::string::npos) << list;
  EXPECT_EQ(list.find("  1) t-"), std::string::npos) << list;
  EXPECT_EQ(listedPids(s), std::vector<pid_t>{shells[1]});
  EXPECT_TRUE(eventually([&] { return gone(shells[0]); }));
  EXPECT_FALSE(gone(shells[1]));

  type("q");
  ASSERT_TRUE(waitScreen("1 session is still running; close it and quit? [y/N]")) << screen();
  type("y");
  EXPECT_EQ(waitEnd(), 0);
}

// Another escape key takes Ctrl-]'s place: twice it sends itself once,
// Ctrl-] is a key like any other, and it detaches with d.
TEST_F(ShellTest, EscapeKeyOfYourChoice) {
  start({"-e", "^a"});
  EXPECT_TRUE(waitScreen("Ctrl-a d detaches, Ctrl-a s lists the sessions")) << screen();
  type("cat -v");
  keys({"01", "01", "1d", "64", "0d"});
  ASSERT_TRUE(waitScreen("^A^]d")) << screen();
  keys({"04"});
  type("echo still-$((6*7))");
  ASSERT_TRUE(waitScreen("still-42")) << screen();
  keys({"01", "64"});
  EXPECT_EQ(waitEnd(), 0);
  EXPECT_TRUE(waitScreen("detached from t-")) << screen();
  expectTerminalAsBefore();
  EXPECT_NE(waitSessions(1).find("detached"), std::string::npos);
}

// The list has "d" to detach, and the escape key works in it as in a
// session: d detaches, s shows the list again.
TEST_F(ShellTest, ListDetachesByDOrByTheEscapeKey) {
  start();
  showList();
  ASSERT_TRUE(waitScreen("d to detach, q to quit")) << screen();
  type("d");
  EXPECT_EQ(waitEnd(), 0);
  EXPECT_TRUE(waitScreen("detached from t-")) << screen();
  expectTerminalAsBefore();

  open("b", {"attach"}, "[tirn-devhost: attached to t-");
  showList("b");
  ASSERT_TRUE(waitScreen("d to detach, q to quit", 20s, "b")) << screen("b");
  type("no-such", "b");
  ASSERT_TRUE(waitScreen("no such choice: no-such", 20s, "b")) << screen("b");
  showList("b");
  ASSERT_TRUE(eventually([&] {
    const std::string s = screen("b");
    return s.rfind("q to quit") > s.find("no such choice");
  })) << screen("b");
  detach("b");
  EXPECT_EQ(waitEnd("b"), 0);
  expectTerminalAsBefore("b");
  EXPECT_NE(waitSessions(1).find("detached"), std::string::npos);
}

// tirn-devhost inside one of its sessions refuses to open another there
// (its escape key would reach the outer one first) unless told --nested.
TEST_F(ShellTest, InsideASessionItRefusesToNestUnlessTold) {
  start();
  type("echo \"[$TIRN_DEVHOST]\"");
  ASSERT_TRUE(waitScreen("[" + serverSocket() + "]")) << screen();
  type(kDevhost + " new; echo status-$?");
  ASSERT_TRUE(waitScreen("status-1")) << screen();
  EXPECT_TRUE(waitScreen("this terminal is a tirn-devhost session already (TIRN_DEVHOST is set); give --nested"))
      << screen();
  type(kDevhost + " --nested -e ^b new; echo inner-status-$?");
  ASSERT_TRUE(waitScreen("Ctrl-b d detaches")) << screen();
  type("echo inner-$((6*7))");
  ASSERT_TRUE(waitScreen("inner-42")) << screen();
  keys({"02", "64"});
  ASSERT_TRUE(waitScreen("inner-status-0")) << screen();
  type("echo outer-$((6*7))");
  ASSERT_TRUE(waitScreen("outer-42")) << screen();
  EXPECT_NE(waitSessions(2).find("detached"), std::string::npos);
  EXPECT_EQ(plain({"kill", "2"}).status, 0);
  waitSessions(1);
  type("exit");
  EXPECT_EQ(waitEnd(), 0);
  expectTerminalAsBefore();
}

// exec at a terminal reads it as ssh does: the terminal edits and echoes
// the line, the command gets it, and Ctrl-D at the start of a line ends
// the command's input.
TEST_F(ShellTest, ExecTakesTypedLinesAndTheirEnd) {
  writeFile(file("reader"), "echo ready-to-read; tr a-z A-Z; echo input-ended\n");
  open("a", {"exec", "--", "sh", file("reader")}, "ready-to-read");
  type("typed line");
  ASSERT_TRUE(waitScreen("TYPED LINE")) << screen();
  keys({"04"});
  ASSERT_TRUE(waitScreen("input-ended")) << screen();
  EXPECT_EQ(waitEnd(), 0);
  expectTerminalAsBefore();
}

// Arrow and function keys, and Alt with a key, do nothing in the list.
TEST_F(ShellTest, ListIgnoresArrowAndFunctionKeys) {
  start();
  showList();
  ASSERT_TRUE(waitScreen("q to quit")) << screen();
  ASSERT_EQ(run(*dir_, tmux_,
                {"-S", sock(), "send-keys", "Up", "Down", "Left", "Home", "PPage", "F1", "F5", "F12", "M-x", "1"})
                .status,
            0);
  run(*dir_, tmux_, {"-S", sock(), "send-keys", "Enter"});
  ASSERT_TRUE(waitScreen("attached to t-")) << screen();
  EXPECT_EQ(screen().find("no such choice"), std::string::npos) << screen();
  EXPECT_EQ(screen().find("[A"), std::string::npos) << screen();
}

// ------------------------------------------------------------------ the screen on the way out

// What a full-screen program may leave on: colours, the alternate screen,
// cursor keys and keypad, mouse reporting with SGR encoding, focus
// reporting, bracketed paste, a hidden cursor, a scroll region, autowrap
// off and insert mode. The colours are set before the alternate screen,
// which keeps them for its return.
const char* const kProgramModes =
    "printf '\\033[31;1m\\033[?1049h\\033[?1h\\033=\\033[?1000h\\033[?1006h\\033[?1004h\\033[?2004h"
    "\\033[?25l\\033[5;10r\\033[?7l\\033[4h'";

struct WayOut {
  std::string name;
  std::string then;  // what the session runs once the test has seen the modes on
  int signal;        // sent to tirn-devhost instead, when not 0
  bool detachAndQuit;
  int status;
};

void PrintTo(const WayOut& w, std::ostream* os) { *os << w.name; }

class ScreenStateTest : public ShellTest, public ::testing::WithParamInterface<WayOut> {};

TEST_P(ScreenStateTest, WayOutLeavesTheTerminalAsItWas) {
  const WayOut& w = GetParam();
  start();
  type(std::string(kProgramModes) + "; while [ ! -e " + file("then") + " ]; do sleep 0.02; done; " + w.then);
  ASSERT_TRUE(eventually([&] { return paneModes().contains("alternate=1 cursor=0"); })) << paneModes();
  ASSERT_NE(paneModes(), modesBefore_["a"]);
  if (w.signal != 0) {
    ASSERT_EQ(::kill(devhostPid(), w.signal), 0);
  } else if (w.detachAndQuit) {
    showList();
    ASSERT_TRUE(waitScreen("q to quit")) << screen();
    // The list already shows on a terminal as it was.
    EXPECT_EQ(paneModes(), modesBefore_["a"]);
    type("q");
    ASSERT_TRUE(waitScreen("[y/N]")) << screen();
    type("y");
  } else {
    writeFile(file("then"), "");
  }
  EXPECT_EQ(waitEnd(), w.status);
  expectTerminalAsBefore();
}

INSTANTIATE_TEST_SUITE_P(Ways, ScreenStateTest,
                         ::testing::Values(WayOut{"ShellEnds", "exit", 0, false, 0},
                                           WayOut{"DetachAndQuit", "", 0, true, 0},
                                           WayOut{"PluginDies", "kill -9 $PPID", 0, false, 1},
                                           WayOut{"SIGTERM", "", SIGTERM, false, 128 + SIGTERM},
                                           WayOut{"SIGHUP", "", SIGHUP, false, 128 + SIGHUP},
                                           WayOut{"SIGINT", "", SIGINT, false, 128 + SIGINT},
                                           WayOut{"Crash", "", SIGSEGV, false, 128 + SIGSEGV}),
                         [](const ::testing::TestParamInfo<WayOut>& i) { return i.param.name; });

// vim, detached from and reattached to: the list shows on the main screen,
// vim comes back on its alternate screen with its mouse mode and draws its
// screen again; quitting from inside it leaves the terminal as it was.
TEST_F(ShellTest, VimIsLeftAndFoundAgain) {
  const std::string vim = findProgram("vim");
  if (vim.empty()) GTEST_SKIP() << "vim is not installed";
  start();
  writeFile(file("text"), "a line vim shows\n");
  type(vim + " -u NONE -i NONE -N -n -c 'set mouse=a' " + file("text"));
  ASSERT_TRUE(waitScreen("a line vim shows")) << screen();
  ASSERT_TRUE(eventually([&] { return paneModes().contains("alternate=1"); })) << paneModes();
  const std::string inVim = paneModes();

  showList();
  ASSERT_TRUE(waitScreen("q to quit")) << screen();
  EXPECT_EQ(paneModes(), modesBefore_["a"]);
  EXPECT_EQ(screen().find("a line vim shows"), std::string::npos) << screen();

  type("1");
  ASSERT_TRUE(waitScreen("a line vim shows")) << screen();
  EXPECT_TRUE(eventually([&] { return paneModes() == inVim; })) << paneModes() << " in vim: " << inVim;

  showList();
  ASSERT_TRUE(waitScreen("q to quit")) << screen();
  type("q");
  ASSERT_TRUE(waitScreen("[y/N]")) << screen();
  type("y");
  EXPECT_EQ(waitEnd(), 0);
  expectTerminalAsBefore();
  EXPECT_TRUE(serverGone());
}

// vim, left in one terminal and attached from another process, which has
// never seen its output: the server draws vim's screen and sets the modes
// vim had set (tmux's flags for the pane are those vim set in the first),
// and vim's :q leaves the main screen as it was before vim.
TEST_F(ShellTest, VimComesBackWithItsModesInANewProcess) {
  const std::string vim = findProgram("vim");
  if (vim.empty()) GTEST_SKIP() << "vim is not installed";
  start();
  writeFile(file("text"), "a line vim shows\n");
  type("echo before-vim-$((6*7))");
  ASSERT_TRUE(waitScreen("\nbefore-vim-42")) << screen();
  type(vim + " -u NONE -i NONE -N -n -c 'set mouse=a' " + file("text"));
  ASSERT_TRUE(waitScreen("a line vim shows")) << screen();
  std::string inVim;
  ASSERT_TRUE(eventually([&] {
    inVim = paneModes();
    return inVim.contains("alternate=1") && !inVim.contains("mouse=00000");
  })) << inVim;
  detach();
  EXPECT_EQ(waitEnd(), 0);

  open("b", {"attach"}, "attached to t-");
  ASSERT_TRUE(waitScreen("a line vim shows", 20s, "b")) << screen("b");
  EXPECT_TRUE(eventually([&] { return paneModes("b") == inVim; })) << paneModes("b") << " in vim: " << inVim;
  type(":q", "b");
  ASSERT_TRUE(eventually([&] { return paneModes("b").contains("alternate=0"); })) << paneModes("b");
  ASSERT_TRUE(waitScreen("\nbefore-vim-42", 20s, "b")) << screen("b");
  EXPECT_EQ(screen("b").find("a line vim shows"), std::string::npos) << screen("b");
  EXPECT_EQ(paneModes("b"), modesBefore_["b"]);
  type("exit", "b");
  EXPECT_EQ(waitEnd("b"), 0);
}

// top, left from the list and attached again, then q: its screen is
// drawn once (not once more as scrollback), the cursor-key mode it set
// comes back with it, and after q the terminal's modes are as before.
TEST_F(ShellTest, TopAfterReattachIsDrawnOnceAndQuitsClean) {
  const std::string top = findProgram("top");
  if (top.empty()) GTEST_SKIP() << "top is not installed";
  start();
  type("echo before-top-$((6*7))");
  ASSERT_TRUE(waitScreen("\nbefore-top-42")) << screen();
  type(top + " -d 5");
  ASSERT_TRUE(waitScreen("load average")) << screen();
  showList();
  ASSERT_TRUE(waitScreen("q to quit")) << screen();
  type("1");
  ASSERT_TRUE(eventually([&] {
    const std::string s = screen();
    return s.find("load average", s.find("attached to t-")) != std::string::npos;
  })) << screen();
  EXPECT_TRUE(eventually([&] { return paneModes().contains("cursor-keys=1"); })) << paneModes();
  run(*dir_, tmux_, {"-S", sock(), "send-keys", "-t", target("a"), "q"});
  type("echo after-top-$((6*7))");
  ASSERT_TRUE(waitScreen("\nafter-top-42")) << screen();
  EXPECT_EQ(paneModes(), modesBefore_["a"]);
  const std::string s = screen();
  const size_t attachedAt = s.find("attached to t-");
  EXPECT_EQ(s.find("load average", attachedAt), s.rfind("load average")) << s;
  type("exit");
  EXPECT_EQ(waitEnd(), 0);
}

// A session that wrote 100,000 lines while nobody showed it comes back as
// its last screen: the last lines, then the prompt.
TEST_F(ShellTest, RedrawAfterManyLinesShowsTheLastScreen) {
  start();
  type("echo armed; while [ ! -e " + file("go") + " ]; do sleep 0.02; done; seq 100000; touch " + file("done"));
  ASSERT_TRUE(waitScreen("\narmed")) << screen();
  detach();
  EXPECT_EQ(waitEnd(), 0);
  writeFile(file("go"), "");
  ASSERT_TRUE(eventually([&] { return exists(file("done")); }));
  // The server has read all of it once its cursor stands still at the
  // shell's next prompt; the redraw shows the model as it stands.
  ASSERT_TRUE(eventually([&] {
    const auto a = firstSessionCursor(serverSocket());
    return a && *a > 688895;
  }));
  open("b", {"attach"}, "\n99999\n100000\n");
  type("echo alive-$((6*7))", "b");
  ASSERT_TRUE(waitScreen("alive-42", 20s, "b")) << screen("b");
  type("exit", "b");
  EXPECT_EQ(waitEnd("b"), 0);
}

// A flood reaches the terminal whole and in order, though each read goes
// to the server before the answer before it is written out, and the
// server's reads wait for this viewer while it falls behind: what the pane
// was written (tmux's pipe-pane) holds every line once, in order.
TEST_F(ShellTest, AFloodReachesTheTerminalWholeAndInOrder) {
  start({"--set", "TIRN_DEVHOST_BUFFER=65536"});
  const std::string written = file("written");
  run(*dir_, tmux_, {"-S", sock(), "pipe-pane", "-O", "-t", target("a"), "cat > " + written});
  type("seq 200000; echo flood-$((6*7))");
  ASSERT_TRUE(waitScreen("\nflood-42", 60s)) << screen();
  std::string lines;
  for (int i = 1; i <= 200000; ++i) lines += std::to_string(i) + "\r\n";
  lines += "flood-42\r\n";
  ASSERT_TRUE(eventually([&] { return readFile(written).contains(lines); })) << readFile(written).size();
  type("exit");
  EXPECT_EQ(waitEnd(), 0);
}

// At a shell prompt, reattaching draws again the line being typed: with a
// line editor (bash) and without one (sh), where only tirn-devhost can.
class LineOnReattachTest : public ShellTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(LineOnReattachTest, ReattachShowsTheLineBeingTyped) {
  start({"--set", "TIRN_TERMINAL_SHELL=" + GetParam()});
  run(*dir_, tmux_, {"-S", sock(), "send-keys", "-l", "echo half-typed"});
  ASSERT_TRUE(waitScreen("echo half-typed")) << screen();
  showList();
  ASSERT_TRUE(waitScreen("q to quit")) << screen();
  type("");
  ASSERT_TRUE(eventually([&] {
    const std::string s = screen();
    const size_t at = s.find("attached to t-");
    return at != std::string::npos && s.find("echo half-typed", at) != std::string::npos;
  })) << screen();
  // The line goes on where it was.
  type("-more");
  EXPECT_TRUE(waitScreen("\nhalf-typed-more\n")) << screen();
}

INSTANTIATE_TEST_SUITE_P(Shells, LineOnReattachTest, ::testing::Values("/bin/bash", "/bin/sh"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param.substr(5); });

// The plugin dies while the prompt is on the screen: the message does not
// run on after the prompt.
TEST_F(ShellTest, MessageAfterAnOpenLineStartsOnANewLine) {
  start();
  type("PS1=open-line-$((6*7))' '");
  ASSERT_TRUE(waitScreen("open-line-42")) << screen();
  // The plugin is the server's child.
  const std::string server = logValue(serverLog(), "server started", "pid");
  const std::string children = readFile("/proc/" + server + "/task/" + server + "/children");
  ASSERT_FALSE(children.empty());
  ASSERT_EQ(::kill(std::stoi(children), SIGKILL), 0);
  EXPECT_EQ(waitEnd(), 1);
  EXPECT_TRUE(waitScreen("\nopen-line-42 \ntirn-devhost: the plugin exited (signal: killed)\n")) << screen();
}

}  // namespace
