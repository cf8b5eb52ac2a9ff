// links: tirn_host
// tirn-devhost end to end: exec and history as a script runs them (no
// terminal), the command line's refusals, a plugin that dies, and the
// interactive shell in a real terminal that tmux provides (typing, resizing,
// detaching and reattaching, and the terminal's settings after every way
// out).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/process.h"
#include "host/tempdir.h"

namespace {

using namespace std::chrono_literals;

const std::string kDevhost = std::string(TIRN_BINARY_DIR) + "/tirn-devhost";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with our environment (plus `env`), standard
// input on /dev/null, and its output captured in files of `dir`.
Ran run(const host::TempDir& dir, const std::string& path, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {}) {
  static int seq = 0;
  const std::string outPath = dir.file("out." + std::to_string(++seq));
  const std::string errPath = dir.file("err." + std::to_string(seq));
  host::UniqueFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  host::UniqueFd err(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  host::SpawnOptions o;
  o.path = path;
  o.args = args;
  o.env = host::currentEnviron();
  for (const auto& kv : env) host::setEnv(o.env, kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
  o.stdoutFd = out.get();
  o.stderrFd = err.get();
  Ran r;
  auto p = host::Process::spawn(o);
  if (!p) {
    ADD_FAILURE() << p.error().text();
    return r;
  }
  auto st = p->wait(60s);
  if (!st) {
    ADD_FAILURE() << path << ": " << st.error().text();
    return r;
  }
  r.status = st->exited() ? st->code : 128 + st->signal;
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

class DevhostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = host::TempDir::create("tirn-dh-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
  }
  std::string state() const { return dir_->file("state"); }
  // tirn-devhost with a private state directory.
  Ran devhost(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state", state()});
    return run(*dir_, kDevhost, args);
  }
  std::optional<host::TempDir> dir_;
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
       "tab\there|esc\x1b[1m|cr\r|nl\nx|del\x7f|h\xc3\xa9llo|", 0},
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

TEST_F(DevhostTest, SettingsReachThePlugin) {
  Ran r = devhost({"--set", "TIRN_TERMINAL_SHELL=/bin/sh", "exec", "--", "sh", "-c", "echo $SHELL"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/bin/sh\n");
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
      {{}, "missing subcommand"},
      {{"exec"}, "exec needs a command"},
      {{"--state"}, "--state needs a value"},
      {{"--set", "PATH=/x", "exec", "true"}, "--set takes only TIRN_TERMINAL_* settings, not \"PATH\""},
      {{"--set", "TIRN_TERMINAL_SHEL=/bin/sh", "exec", "true"}, "unknown setting \"TIRN_TERMINAL_SHEL\""},
      {{"--set", "TIRN_TERMINAL_SHELL", "exec", "true"}, "--set wants NAME=VALUE"},
      {{"--session", "t-1", "shell"}, "--session belongs to the history subcommand"},
      {{"history", "extra"}, "unexpected argument \"extra\""},
      {{"--plugin", "/nonexistent/tirn-terminal", "exec", "true"},
       "plugin /nonexistent/tirn-terminal: no such file or directory"},
      // Standard input here is /dev/null.
      {{"shell"}, "shell needs a terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Ran r = run(*dir_, kDevhost, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("tirn-devhost: ")) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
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
  EXPECT_NE(r.out.find("Examples:\n  tirn-devhost shell\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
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
    EXPECT_EQ(r.status, std::string(sub) == "exec" ? 255 : 1);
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
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "tirn-devhost: the plugin exited (signal: killed)\n");
}

// ------------------------------------------------------------------ the plugin's place

// Installed, tirn-devhost lies in bin/ and the plugin in the plugin
// directory; without --plugin it finds it from its own directory. Copies, as
// /proc/self/exe would see through a link.
TEST_F(DevhostTest, FindsTheInstalledPluginWithoutBeingTold) {
  namespace fs = std::filesystem;
  const fs::path prefix = dir_->file("prefix");
  const fs::path bin = prefix / "bin";
  const fs::path plugins = (bin / TIRN_PLUGIN_DIR_FROM_BIN).lexically_normal();
  fs::create_directories(bin);
  fs::copy_file(kDevhost, bin / "tirn-devhost");

  Ran missing = run(*dir_, (bin / "tirn-devhost").string(), {"--state", state(), "exec", "true"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err.rfind("tirn-devhost: plugin " + (bin / "tirn-terminal").string() + ": no such file", 0), 0u)
      << missing.err;

  fs::create_directories(plugins);
  fs::copy_file(std::string(TIRN_BINARY_DIR) + "/tirn-terminal", plugins / "tirn-terminal");
  Ran r = run(*dir_, (bin / "tirn-devhost").string(), {"--state", state(), "exec", "--", "echo", "ok"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

// ------------------------------------------------------------------ the shell under tmux

std::string findTmux() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/tmux").c_str(), X_OK) == 0) return d + "/tmux";
  return "";
}

// The terminal's settings without the window size ("rows 30; columns
// 100;"), which the tests change.
std::string settingsWithoutSize(std::string sttyA) {
  const size_t from = sttyA.find("rows "), to = sttyA.find(';', sttyA.find("columns "));
  if (from != std::string::npos && to != std::string::npos && from < to) sttyA.erase(from, to + 1 - from);
  return sttyA;
}

// One tmux server on a private socket with one 100x30 window, running
// tirn-devhost shell inside a script that records the terminal's settings
// before and after, and the exit status.
class ShellTest : public DevhostTest {
 protected:
  void SetUp() override {
    DevhostTest::SetUp();
    tmux_ = findTmux();
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed";
  }
  void TearDown() override {
    if (started_) run(*dir_, tmux_, {"-S", sock(), "kill-server"});
  }

  std::string sock() const { return dir_->file("sock"); }
  std::string file(const std::string& name) const { return dir_->file(name); }

  void start(const std::vector<std::string>& extra = {}) {
    std::string args;
    for (const auto& a : extra) args += " '" + a + "'";
    const std::string script = file("pane.sh");
    writeFile(script, "stty -a > " + file("before") + "\n" +
                          // The inner sh becomes tirn-devhost, so its pid is the devhost's.
                          "sh -c 'echo $$ > " + file("pid") + "; exec " + kDevhost + " --state " + state() + args +
                          " shell'\n" + "echo $? > " + file("rc.tmp") + "; mv " + file("rc.tmp") + " " + file("rc") +
                          "\n" + "stty -a > " + file("after.tmp") + "; mv " + file("after.tmp") + " " +
                          file("after") + "\n" + "exec sleep 3600\n");
    Ran r = run(*dir_, tmux_, {"-S", sock(), "-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30", "sh " + script},
                {"TERM=xterm"});
    ASSERT_EQ(r.status, 0) << r.err;
    started_ = true;
    ASSERT_TRUE(waitScreen("Ctrl-] d detaches")) << screen();
  }

  std::string screen() { return run(*dir_, tmux_, {"-S", sock(), "capture-pane", "-p", "-J", "-S", "-200"}).out; }
  bool waitScreen(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return screen().find(text) != std::string::npos; }, limit);
  }
  void type(const std::string& line) {
    run(*dir_, tmux_, {"-S", sock(), "send-keys", "-l", line});
    run(*dir_, tmux_, {"-S", sock(), "send-keys", "Enter"});
  }
  void detach() { run(*dir_, tmux_, {"-S", sock(), "send-keys", "-H", "1d", "64"}); }

  // Waits for the script to record how the run ended; returns its status.
  int waitEnd() {
    if (!eventually([&] { return exists(file("after")); })) {
      ADD_FAILURE() << "tirn-devhost did not end\n" << screen();
      return -1;
    }
    return std::stoi(readFile(file("rc")));
  }
  void expectTerminalAsBefore() {
    const std::string before = readFile(file("before")), after = readFile(file("after"));
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(settingsWithoutSize(after), settingsWithoutSize(before));
  }

  std::string tmux_;
  bool started_ = false;
};

TEST_F(ShellTest, TypedCommandShowsItsOutputAndExitLeavesTheTerminalSane) {
  start();
  type("echo typed-$((6*7))");
  ASSERT_TRUE(waitScreen("typed-42")) << screen();
  type("exit");
  EXPECT_EQ(waitEnd(), 0);
  expectTerminalAsBefore();
  // Raw mode is really gone: the settings say so, not only the comparison.
  EXPECT_NE(readFile(file("after")).find(" icanon"), std::string::npos);
  EXPECT_EQ(readFile(file("after")).find("-icanon"), std::string::npos);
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

TEST_F(ShellTest, WindowSizeFollowsTheTerminal) {
  start();
  type("stty size");
  ASSERT_TRUE(waitScreen("\n30 100\n")) << screen();
  ASSERT_EQ(run(*dir_, tmux_, {"-S", sock(), "resize-window", "-x", "120", "-y", "40"}).status, 0);
  // The new size travels by SIGWINCH and terminal.resize; ask until it shows.
  EXPECT_TRUE(eventually(
      [&] {
        type("stty size");
        return waitScreen("\n40 120\n", 500ms);
      },
      20s))
      << screen();
}

TEST_F(ShellTest, DetachAndReattachReplaysMissedOutput) {
  start();
  // The output comes only once the test has seen the detached view.
  type("while [ ! -e " + file("go") + " ]; do sleep 0.02; done; echo missed-$((6*7)); touch " + file("done"));
  detach();
  ASSERT_TRUE(waitScreen("q to quit")) << screen();
  ASSERT_NE(screen().find("detached from t-"), std::string::npos);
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

TEST_F(ShellTest, OutputPastTheReplayWindowIsReportedLost) {
  start({"--set", "TIRN_TERMINAL_REPLAY_BYTES=1024"});
  // Far more output than the window and the terminal's buffer hold: it can
  // only all be written while tirn-devhost reads on in the background.
  type("while [ ! -e " + file("go") + " ]; do sleep 0.02; done; head -c 200000 /dev/zero | tr '\\0' x; echo; touch " +
       file("done"));
  detach();
  ASSERT_TRUE(waitScreen("q to quit")) << screen();
  writeFile(file("go"), "");
  ASSERT_TRUE(eventually([&] { return exists(file("done")); }));
  type("");
  ASSERT_TRUE(waitScreen("output lost: ")) << screen();
  EXPECT_TRUE(waitScreen("showing the last 1024 bytes]")) << screen();
  type("echo alive-$((6*7))");
  ASSERT_TRUE(waitScreen("alive-42")) << screen();
  type("exit");
  EXPECT_EQ(waitEnd(), 0);
}

TEST_F(ShellTest, PluginDeathRestoresTheTerminal) {
  start();
  // The shell's parent is the plugin.
  type("kill -9 $PPID");
  ASSERT_TRUE(waitScreen("tirn-devhost: the plugin exited (signal: killed)")) << screen();
  EXPECT_EQ(waitEnd(), 1);
  expectTerminalAsBefore();
}

TEST_F(ShellTest, TerminationSignalRestoresTheTerminal) {
  start();
  type("echo ready-$((6*7))");
  ASSERT_TRUE(waitScreen("ready-42")) << screen();
  const pid_t pid = std::stoi(readFile(file("pid")));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitEnd(), 128 + SIGTERM);
  expectTerminalAsBefore();
}

TEST_F(ShellTest, QuitFromTheListClosesEverything) {
  start();
  detach();
  ASSERT_TRUE(waitScreen("q to quit")) << screen();
  type("n");
  ASSERT_TRUE(waitScreen("attached to t-")) << screen();
  type("echo second-$((6*7))");
  ASSERT_TRUE(waitScreen("second-42")) << screen();
  detach();
  ASSERT_TRUE(eventually([&] {
    const std::string s = screen();
    return s.find("  2) t-") != std::string::npos && s.rfind("q to quit") > s.find("second-42");
  })) << screen();
  type("q");
  EXPECT_EQ(waitEnd(), 0);
  expectTerminalAsBefore();
}

}  // namespace
