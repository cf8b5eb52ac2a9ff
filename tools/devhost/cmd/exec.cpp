// exec writes the whole command line at once, right after creating the
// session: the terminal keeps it until the shell reads its first line, so
// there is no prompt to wait for. The line switches off the terminal's
// output translation of "\n" into "\r\n" first, so the command's output
// arrives as the command wrote it, and its echo and input translation, so
// that standard input reaches the command (exec_input.h) and does not
// show in the output.
//
// The session is created as soon as the plugin has a slot free: a create
// refused for the session limit is asked again, paced (pacing.h), until
// --wait has passed, so that many execs at once (xargs -P) take turns.
#include "devhost/cmd/exec.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "base/strings.h"
#include "devhost/cli/report.h"
#include "devhost/cli/signals.h"
#include "devhost/client/client.h"
#include "devhost/client/pacing.h"
#include "devhost/client/session_follower.h"
#include "devhost/cmd/exec_input.h"
#include "devhost/cmd/exec_output.h"
#include "devhost/term/localterm.h"

namespace devhost {

namespace {

// The devhost could not run the command, or lost it: a refusal or a
// failure of the server or the plugin. 125, as env(1) and docker run
// answer for a failure of their own, keeps clear of 126 and 127 (the
// shell's "cannot execute" and "not found"), of 128 + a signal, and of
// 255, which a command often returns itself.
constexpr int kDevhostFailed = 125;
// The shell ended before it reported the command's status.
constexpr int kUnknownStatus = 255;
constexpr int kOutputFailed = 1;
// ExecRun::run: the reads at the server at once, the most each asks for
// (the plugin's bound), and how long output may pause and still count as
// flowing.
constexpr size_t kReadsAhead = 2;
constexpr int64_t kReadChunk = 1 << 20;
constexpr auto kFlowGap = std::chrono::milliseconds(2);

// The shells that run exec's command line as it is written: POSIX ones, and
// zsh, which takes it alike.
constexpr std::string_view kPosixShells[] = {"sh",   "ash",  "bash",  "dash", "ksh",  "ksh93", "lksh",
                                             "mksh", "oksh", "pdksh", "posh", "yash", "zsh"};

bool plainWord(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("_@%+=:,./-").contains(c);
    if (!ok) return false;
  }
  return true;
}

// Bytes that reach the shell unchanged when typed inside single quotes:
// printable ASCII, and the line feed, which only continues the quoted
// text on the next line. Control characters would edit the line, and
// bytes above 0x7f may be taken as Meta keys outside a UTF-8 locale.
bool typeable(char c) { return (c >= 0x20 && c < 0x7f) || c == '\n'; }

std::string nonce() {
  std::random_device rd;
  return fmt::format("{:08x}", static_cast<uint32_t>(rd()));
}

// By the name of `shell`, or of the file it links to (/bin/sh may be a link
// to dash, a shell of another name a link to bash).
bool posixShell(const std::string& shell) {
  std::error_code ec;
  const std::string target = std::filesystem::canonical(shell, ec).string();
  for (const std::string& path : {shell, target}) {
    const std::string_view name = base::baseName(path);
    for (std::string_view known : kPosixShells)
      if (name == known) return true;
  }
  return false;
}

WindowSize sessionSize() {
  for (int fd : {STDOUT_FILENO, STDIN_FILENO, STDERR_FILENO}) {
    WindowSize s = windowSize(fd);
    if (s.cols > 0 && s.rows > 0) return s;
  }
  return {80, 24};
}

// Waits up to `ms` for a signal.
void pause(int ms) {
  pollfd p{signalFd(), POLLIN, 0};
  if (ms > 0) ::poll(&p, 1, ms);
}

// Waits up to `ms` for a signal or input; the command's output is asked
// for after.
void pause(int ms, ExecInput& input) {
  const int in = input.pollFd();
  if (ms <= 0 && in < 0) return;
  pollfd p[2] = {{signalFd(), POLLIN, 0}, {in, POLLIN, 0}};
  if (::poll(p, in < 0 ? 1 : 2, std::max(ms, 0)) <= 0) return;
  if (p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) input.take();
}

class ExecRun {
 public:
  ExecRun(Client& c, std::string session, MarkerFilter& f, ExecInput& in)
      : client_(c), session_(std::move(session)), filter_(f), input_(in) {}

  // Streams the output until the end marker or the end of the session, and
  // the input to the command while it runs. While no input waits,
  // kReadsAhead reads are at the server at once, so that the plugin drains
  // the terminal again while an answer is on its way here: the first from
  // the cursor, the others without one, each taking the output after the
  // one before. An answer that does not start where the output has got to
  // (another client of the session took output in between) goes, with the
  // others in flight, and the reads start again from the cursor, which
  // replays what was missed. Input goes only while no read is posted, as
  // the answer to its write must be the next to come.
  int run() {
    Pacer pacer;
    auto lastOutput = std::chrono::steady_clock::now();
    size_t posted = 0;
    for (;;) {
      if (int sig = terminateRequested()) {
        finish();
        return 128 + sig;
      }
      bool moved = false;
      const bool inputWaits = filter_.begun() && !filter_.done() && !input_.next(1).empty();
      if (inputWaits && posted == 0)
        if (auto st = deliverInput(moved); !st) return fail(st.error());
      for (; posted < (inputWaits ? 1 : kReadsAhead); ++posted) {
        const auto from = posted == 0 ? std::optional(cursor_) : std::nullopt;
        if (auto st = client_.postRead(session_, from, kReadChunk); !st) return fail(st.error());
      }
      auto r = client_.takeRead();
      --posted;
      if (!r) return fail(r.error());
      if (r->Cursor - r->Data.bytes.size() != cursor_) {
        for (; posted > 0; --posted)
          if (auto rest = client_.takeRead(); !rest) return fail(rest.error());
        continue;
      }
      cursor_ = r->Cursor;
      if (auto st = writeStdout(filter_.feed(r->Data.bytes)); !st) return outputFailed(st.error());
      if (filter_.done()) break;
      if (r->EOF_) {
        if (auto st = writeStdout(filter_.finish()); !st) return outputFailed(st.error());
        break;
      }
      // A stream in full flow finds the terminal empty now and then, for
      // as long as the writer takes to fill it again; waiting then would
      // leave the writer blocked on a full terminal, so the pacing starts
      // only once output has stopped for a moment.
      if (!r->Data.empty()) lastOutput = std::chrono::steady_clock::now();
      if (!r->Data.empty() || moved) {
        pacer.busy();
        pause(0, input_);
      } else {
        pause(std::chrono::steady_clock::now() - lastOutput > kFlowGap ? pacer.idle() : 0, input_);
      }
    }
    finish();
    if (auto st = filter_.status()) return *st;
    report("the shell ended before reporting the command's exit status");
    return kUnknownStatus;
  }

 private:
  int fail(const base::Error& err) {
    // A request to end explains the failure better than the failure does.
    if (int sig = terminateRequested()) {
      finish();
      return 128 + sig;
    }
    report(client_.describe(err));
    finish();
    return kDevhostFailed;
  }

  // Standard output failed. A reader that went away ends the run as SIGPIPE
  // ends the other programs of a pipe, quietly; any other failure (a full
  // disk, /dev/full) is an error of its own.
  int outputFailed(const base::Error& err) {
    finish();
    if (err.isErrno(EPIPE)) return 128 + SIGPIPE;
    report(base::prefix("write standard output", err).text());
    return kOutputFailed;
  }

  // Hands the next piece of input to the terminal. A shell that has ended
  // (a conflict) takes none, and the next read brings the end; a terminal
  // that stayed full while the plugin waited means the command takes no
  // more, and the rest is given up rather than wait as long again.
  base::Status deliverInput(bool& moved) {
    const std::string_view piece = input_.next(SessionFollower::kWriteChunk);
    if (piece.empty()) return {};
    auto w = client_.write(session_, piece);
    if (w) {
      input_.sent(static_cast<size_t>(*w));
      moved = true;
      return {};
    }
    const base::Error& err = w.error();
    if (err.is(ErrUnknownMethod) || !err.is(ErrRefused)) return base::fail(err);
    if (err.is(pluginapi::ErrNotFound) || err.is(pluginapi::ErrConflict)) {
      input_.drop();
      return {};
    }
    const size_t lost = input_.drop();
    report(fmt::format("the command took no more input ({}); {} bytes of it were not sent", refusalMessage(err), lost));
    return {};
  }

  // Closes the session (the rest of the command line, "exit", need not
  // run) and lets the server go.
  void finish() {
    (void)client_.close(session_);
    client_.disconnect();
  }

  Client& client_;
  std::string session_;
  MarkerFilter& filter_;
  ExecInput& input_;
  uint64_t cursor_ = 0;
};

// A new session, created as soon as the plugin has room for one: a refusal
// for its session limit is tried again until `wait` has passed. A request
// to end by signal while waiting is taken at once.
struct Created {
  base::Result<terminal::CreateResult> info;
  int signal = 0;
};

Created createWhenFree(Client& client, WindowSize size, std::chrono::seconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  Pacer pacer;
  for (;;) {
    auto info = client.create(size.cols, size.rows);
    if (info || !info.error().is(pluginapi::ErrRateLimit) || std::chrono::steady_clock::now() >= until)
      return {std::move(info)};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pause(std::min<int>(pacer.idle(), static_cast<int>(left.count()) + 1));
    if (int sig = terminateRequested()) return {std::move(info), sig};
  }
}

}  // namespace

std::string shellJoin(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    if (plainWord(w)) {
      out += w;
      continue;
    }
    if (w.empty()) {
      out += "''";
      continue;
    }
    // Runs of typeable text go in single quotes; other bytes are made by
    // printf from octal escapes, since the line editor would act on them.
    for (size_t i = 0; i < w.size();) {
      size_t j = i;
      if (typeable(w[i])) {
        while (j < w.size() && typeable(w[j])) ++j;
        out += '\'';
        for (size_t k = i; k < j; ++k) out += w[k] == '\'' ? std::string("'\\''") : std::string(1, w[k]);
        out += '\'';
      } else {
        out += "\"$(printf '";
        for (; j < w.size() && !typeable(w[j]); ++j) out += fmt::format("\\{:03o}", static_cast<unsigned char>(w[j]));
        out += "')\"";
      }
      i = j;
    }
  }
  return out;
}

int runExec(const Options& opts) {
  if (auto st = installSignalHandlers(); !st) {
    report(st.error().text());
    return kDevhostFailed;
  }
  auto client = Client::connect(clientOptions(opts));
  if (!client) {
    report(client.error().text());
    return kDevhostFailed;
  }
  // Its session is a pipe to the command, never viewed as a screen.
  client->keepNoScreens();
  auto [info, sig] = createWhenFree(*client, sessionSize(), std::chrono::seconds(opts.waitSeconds));
  if (sig) return 128 + sig;
  if (!info) {
    report(client->describe(info.error()));
    return kDevhostFailed;
  }
  // Another shell would not run the line, or not end it: fish and csh
  // report an error and wait for more, a REPL waits for ever.
  if (!posixShell(info->Shell)) {
    report(
        fmt::format("exec needs a POSIX shell (sh, bash, dash, ksh, mksh, zsh and the like), not {}; choose one "
                    "with --set TIRN_TERMINAL_SHELL=/bin/sh",
                    info->Shell));
    (void)client->close(info->SessionID);
    client->disconnect();
    return kDevhostFailed;
  }
  MarkerFilter filter(nonce());
  const std::string line = fmt::format("stty -onlcr -echo -icrnl iexten 2>/dev/null; {}; {}; {}; exit\n",
                                       filter.beginLine(), shellJoin(opts.execArgs), filter.endLine());
  if (auto w = client->write(info->SessionID, line); !w) {
    report(client->describe(w.error()));
    (void)client->close(info->SessionID);
    return kDevhostFailed;
  }
  ExecInput input(STDIN_FILENO, opts.noInput);
  return ExecRun(*client, info->SessionID, filter, input).run();
}

}  // namespace devhost
