// exec writes the whole command line at once, right after creating the
// session: the terminal keeps it until the shell reads its first line, so
// there is no prompt to wait for. The line switches off the terminal's
// output translation of "\n" into "\r\n" first, so the command's output
// arrives as the command wrote it.
#include "devhost/cmd/exec.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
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
#include "devhost/cmd/exec_output.h"
#include "devhost/term/localterm.h"

namespace devhost {

namespace {

constexpr int kUnknownStatus = 255;
constexpr int kOutputFailed = 1;

// The shells that run exec's command line as it is written: POSIX ones, and
// zsh, which takes it alike.
constexpr std::string_view kPosixShells[] = {"sh",   "ash",  "bash",  "dash", "ksh",  "ksh93", "lksh",
                                             "mksh", "oksh", "pdksh", "posh", "yash", "zsh"};

bool plainWord(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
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

// Waits up to `ms` for a signal; the command's output is asked for after.
void pause(int ms) {
  if (ms <= 0) return;
  pollfd p{signalFd(), POLLIN, 0};
  ::poll(&p, 1, ms);
}

class ExecRun {
 public:
  ExecRun(Client& c, std::string session, MarkerFilter& f) : client_(c), session_(std::move(session)), filter_(f) {}

  // Streams the output until the end marker or the end of the session.
  int run() {
    Pacer pacer;
    for (;;) {
      if (int sig = terminateRequested()) {
        finish();
        return 128 + sig;
      }
      auto r = client_.read(session_, cursor_, SessionFollower::kReadChunk);
      if (!r) return fail(r.error());
      cursor_ = r->Cursor;
      if (auto st = writeStdout(filter_.feed(r->Data.bytes)); !st) return outputFailed(st.error());
      if (filter_.done()) break;
      if (r->EOF_) {
        if (auto st = writeStdout(filter_.finish()); !st) return outputFailed(st.error());
        break;
      }
      if (r->Data.empty()) {
        pause(pacer.idle());
      } else {
        pacer.busy();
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
    return kUnknownStatus;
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

  // Closes the session (the rest of the command line, "exit", need not
  // run) and lets the server go.
  void finish() {
    (void)client_.close(session_);
    client_.disconnect();
  }

  Client& client_;
  std::string session_;
  MarkerFilter& filter_;
  uint64_t cursor_ = 0;
};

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
    return kUnknownStatus;
  }
  auto client = Client::connect(clientOptions(opts));
  if (!client) {
    report(client.error().text());
    return kUnknownStatus;
  }
  const WindowSize size = sessionSize();
  auto info = client->create(size.cols, size.rows);
  if (!info) {
    report(client->describe(info.error()));
    return kUnknownStatus;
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
    return kUnknownStatus;
  }
  MarkerFilter filter(nonce());
  const std::string line = fmt::format("stty -onlcr 2>/dev/null; {}; {}; {}; exit\n", filter.beginLine(),
                                       shellJoin(opts.execArgs), filter.endLine());
  if (auto w = client->write(info->SessionID, line); !w) {
    report(client->describe(w.error()));
    (void)client->close(info->SessionID);
    return kUnknownStatus;
  }
  return ExecRun(*client, info->SessionID, filter).run();
}

}  // namespace devhost
