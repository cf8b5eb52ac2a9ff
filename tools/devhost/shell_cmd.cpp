// The bridge is one loop on one thread: poll the keyboard and the signal
// pipe with the pacer's time-out, hand the keys to terminal.write, ask
// terminal.read for output from the cursor this terminal has shown, and
// repeat. There is no push from the plugin, hence the pacing.
//
// While a session is not shown (detached, or another one is attached) the
// loop still reads its output about ten times a second and throws it away,
// as a host does for a client that is away: the shell never stalls on a
// full terminal, and the plugin's replay window keeps the newest output.
// Reattaching then reads from the cursor this terminal had shown: the
// plugin replays what it still holds, and when the cursor has fallen out of
// the window, the person is told how much was lost and sees the rest.
#include "shell_cmd.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "client.h"
#include "detach_key.h"
#include "localterm.h"
#include "pacing.h"
#include "report.h"
#include "signals.h"

namespace host::devhost {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kReadChunk = 65536;
constexpr auto kDrainEvery = std::chrono::milliseconds(100);
// Typed input goes to the shell in pieces of at most this size, and no more
// than kMaxPending bytes wait before the keyboard is read again.
constexpr size_t kWriteChunk = 1024;
constexpr size_t kMaxPending = 65536;

struct Tracked {
  std::string id;
  std::string shell;
  int64_t pid = 0;
  std::string createdAt;
  uint64_t shown = 0;  // output up to this cursor has been on this terminal
  uint64_t offset = 0; // the session's output offset, as last seen
  bool ended = false;  // its output has ended
};

enum class Outcome { Detached, Ended, Quit, Attach, Failed, Terminated, Hangup };

WindowSize localSize() {
  WindowSize s = windowSize(STDIN_FILENO);
  if (s.cols <= 0 || s.rows <= 0) return {80, 24};
  return s;
}


// Text for the raw terminal, which does not turn "\n" into "\r\n" itself.
void say(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  writeStdout(out);
}

std::string clockTime(const std::string& rfc3339) {
  auto t = base::parseRFC3339(rfc3339);
  if (!t) return rfc3339;
  const time_t sec = static_cast<time_t>(t->unixSec);
  std::tm tm{};
  char buf[16];
  if (!::localtime_r(&sec, &tm) || std::strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0) return rfc3339;
  return buf;
}

class Bridge {
 public:
  Bridge(Client& c, LocalTerminal& t) : client_(c), term_(t) {}

  int run(const SessionInfo& first) {
    sessions_.push_back({first.SessionID, first.Shell, first.PID, first.CreatedAt});
    std::string current = first.SessionID;
    bool reattach = false;
    for (;;) {
      Outcome o = Outcome::Detached;
      if (Tracked* s = find(current)) o = attached(*s, reattach);
      switch (o) {
        case Outcome::Ended:
          endSession(current);
          if (sessions_.empty()) return finish(0);
          header_ = fmt::format("[tirn-devhost: session {} ended]", base::escapeUnprintable(current));
          break;
        case Outcome::Detached:
          header_ = fmt::format("[tirn-devhost: detached from {}; it keeps running]",
                                base::escapeUnprintable(current));
          break;
        default:
          return finishOutcome(o);
      }
      o = menu(current);
      if (o != Outcome::Attach) return finishOutcome(o);
      reattach = true;
    }
  }

 private:
  Tracked* find(const std::string& id) {
    for (auto& s : sessions_)
      if (s.id == id) return &s;
    return nullptr;
  }

  // ---------------------------------------------------------------- endings

  int finish(int status) {
    term_.restore();
    client_.stop();
    if (!failure_.empty()) report(failure_);
    return status;
  }

  int finishOutcome(Outcome o) {
    switch (o) {
      case Outcome::Terminated:
        // main ends the process by the signal once everything is undone.
        return finish(128 + terminateRequested());
      case Outcome::Failed:
      case Outcome::Hangup:  // the terminal has gone: nobody will read a message
        return finish(1);
      default:
        return finish(0);
    }
  }

  // A failed call: a request to end explains it best; otherwise remember
  // why for the last line.
  Outcome failed(const base::Error& err) {
    if (terminateRequested()) return Outcome::Terminated;
    failure_ = client_.describe(err);
    return Outcome::Failed;
  }

  void endSession(const std::string& id) {
    (void)client_.close(id);
    std::erase_if(sessions_, [&](const Tracked& s) { return s.id == id; });
  }

  // ---------------------------------------------------------------- attached

  // Puts the cursor of `s` where reading can go on: where this terminal
  // left off, or, when the plugin no longer holds that output, at the
  // oldest byte it still holds, telling the person how much was lost.
  std::optional<Outcome> align(Tracked& s) {
    auto a = client_.attach(s.id, s.shown);
    if (a) {
      s.offset = a->cursor;
      return std::nullopt;
    }
    if (a.error().is(ErrNotFound)) return Outcome::Ended;
    if (!a.error().is(ErrConflict)) return failed(a.error());
    auto now = client_.attach(s.id, std::nullopt);
    if (!now) return now.error().is(ErrNotFound) ? Outcome::Ended : failed(now.error());
    const uint64_t oldest = now->cursor - static_cast<uint64_t>(now->replayBytes);
    say(fmt::format("\n[tirn-devhost: output lost: {} bytes came while you were away, more than the replay window "
                    "holds; showing the last {} bytes]\n",
                    oldest - s.shown, now->replayBytes));
    s.shown = oldest;
    s.offset = now->cursor;
    return std::nullopt;
  }

  Outcome attached(Tracked& s, bool reattach) {
    if (auto st = term_.makeRaw(); !st) {
      failure_ = st.error().text();
      return Outcome::Failed;
    }
    if (reattach) say(fmt::format("\n[tirn-devhost: attached to {}]\n", base::escapeUnprintable(s.id)));
    if (auto o = align(s)) return *o;
    const WindowSize size = localSize();
    if (auto st = client_.resize(s.id, size.cols, size.rows); !st && !st.error().is(ErrRefused)) return failed(st.error());
    return bridge(s);
  }

  Outcome bridge(Tracked& s) {
    DetachKeyScanner keys;
    Pacer pacer;
    auto lastDrain = Clock::now();
    // Typed bytes not yet handed to the shell. A paste goes in pieces with
    // reads in between: the shell echoes it, and its output must flow or
    // it stops taking input.
    std::string pending;
    bool detachAfter = false;
    for (;;) {
      const bool takeKeys = !detachAfter && pending.size() < kMaxPending;
      pollfd fds[2] = {{STDIN_FILENO, static_cast<short>(takeKeys ? POLLIN : 0), 0}, {signalFd(), POLLIN, 0}};
      if (::poll(fds, 2, pacer.current()) < 0 && errno != EINTR) return Outcome::Hangup;
      bool moved = false;
      if (fds[1].revents & POLLIN) {
        const SignalEvents ev = takeSignals();
        if (ev.terminate) return Outcome::Terminated;
        if (ev.resized) {
          const WindowSize size = localSize();
          if (auto st = client_.resize(s.id, size.cols, size.rows); !st && !st.error().is(ErrRefused))
            return failed(st.error());
          moved = true;
        }
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return Outcome::Hangup;
        if (n > 0) {
          const auto k = keys.feed(std::string_view(buf, static_cast<size_t>(n)));
          pending += k.send;
          detachAfter = k.detach;
          moved = true;
        }
      }
      if (!pending.empty()) {
        const std::string piece = pending.substr(0, kWriteChunk);
        pending.erase(0, piece.size());
        if (auto o = send(s, piece)) return *o;
        moved = true;
      }
      if (detachAfter && pending.empty()) return Outcome::Detached;
      auto r = client_.read(s.id, s.shown, kReadChunk);
      if (!r) {
        if (r.error().is(ErrNotFound)) return Outcome::Ended;
        if (r.error().is(ErrConflict)) {
          if (auto o = align(s)) return *o;
          continue;
        }
        return failed(r.error());
      }
      if (!r->data.empty()) {
        if (!writeStdout(r->data)) return Outcome::Hangup;
        moved = true;
      }
      s.shown = s.offset = r->cursor;
      if (r->eof) {
        s.ended = true;
        return Outcome::Ended;
      }
      if (moved) {
        pacer.busy();
      } else {
        pacer.idle();
      }
      if (Clock::now() - lastDrain >= kDrainEvery) {
        lastDrain = Clock::now();
        if (auto o = drain(s.id)) return *o;
      }
    }
  }

  // Hands typed bytes to the shell. A shell that has gone or does not take
  // input loses them, which the person is told; only a broken plugin ends
  // the bridge.
  std::optional<Outcome> send(Tracked& s, const std::string& bytes) {
    auto w = client_.write(s.id, bytes);
    if (w) return std::nullopt;
    if (!w.error().is(ErrRefused)) return failed(w.error());
    if (w.error().is(ErrNotFound)) return Outcome::Ended;
    // The shell has exited and its last output is on its way: the read
    // that follows brings it and the end.
    if (w.error().is(ErrConflict)) return std::nullopt;
    say(fmt::format("\n[tirn-devhost: input not delivered: {}]\n", base::escapeUnprintable(w.error().text())));
    return std::nullopt;
  }

  // Reads and drops the output of every session but `shownID`, so that
  // none of them stalls while nobody looks. Returns whether any came, or an
  // outcome when the plugin failed.
  std::optional<Outcome> drain(const std::string& shownID, bool* moved = nullptr) {
    for (auto& s : sessions_) {
      if (s.id == shownID || s.ended) continue;
      auto r = client_.read(s.id, std::nullopt, kReadChunk);
      if (!r) {
        if (r.error().is(ErrRefused)) {
          // Closed by the plugin (idle) or broken: nothing more will come.
          s.ended = true;
          continue;
        }
        return failed(r.error());
      }
      if (moved && !r->data.empty()) *moved = true;
      s.offset = r->cursor;
      if (r->eof) s.ended = true;
    }
    return std::nullopt;
  }

  // ---------------------------------------------------------------- the list

  // Brings the list up to date with the plugin's: sessions it closed by
  // itself disappear.
  std::optional<Outcome> refresh() {
    auto l = client_.list();
    if (!l) return failed(l.error());
    std::vector<Tracked> next;
    for (const auto& info : *l) {
      Tracked t{info.SessionID, info.Shell, info.PID, info.CreatedAt};
      if (const Tracked* old = find(info.SessionID)) {
        t.shown = old->shown;
        t.ended = old->ended;
      }
      t.offset = info.Cursor;
      if (info.EOF_) t.ended = true;
      next.push_back(std::move(t));
    }
    sessions_ = std::move(next);
    return std::nullopt;
  }

  void showList(const std::string& current) {
    std::string text = "\n" + header_ + "\n";
    if (sessions_.empty()) text += "  no sessions are open\n";
    for (size_t i = 0; i < sessions_.size(); ++i) {
      const Tracked& s = sessions_[i];
      std::string note;
      if (s.offset > s.shown) note = fmt::format("  ({} bytes not shown yet)", s.offset - s.shown);
      if (s.ended) note += "  (ended)";
      text += fmt::format("  {}) {}  {}  pid {}  started {}{}{}\n", i + 1, base::escapeUnprintable(s.id),
                          base::escapeUnprintable(s.shell), s.pid, base::escapeUnprintable(clockTime(s.createdAt)),
                          note, s.id == current ? "  *" : "");
    }
    say(text);
  }

  std::string prompt(const std::string& current) const {
    for (size_t i = 0; i < sessions_.size(); ++i)
      if (sessions_[i].id == current)
        return fmt::format("number to attach [{}], n for a new session, q to quit: ", i + 1);
    return "number to attach, n for a new session, q to quit: ";
  }

  // What the person chose with `line`; nullopt to ask again.
  std::optional<Outcome> choose(std::string_view line, std::string& current) {
    line = base::trimSpace(line);
    if (line == "q") return Outcome::Quit;
    if (line == "n") {
      const WindowSize size = localSize();
      auto info = client_.create(size.cols, size.rows);
      if (!info) {
        if (!info.error().is(ErrRefused)) return failed(info.error());
        say(fmt::format("\n{}\n", base::escapeUnprintable(info.error().text())));
        return std::nullopt;
      }
      sessions_.push_back({info->SessionID, info->Shell, info->PID, info->CreatedAt});
      current = info->SessionID;
      return Outcome::Attach;
    }
    if (line.empty()) {
      if (find(current)) return Outcome::Attach;
      if (sessions_.empty()) return std::nullopt;
      current = sessions_.front().id;
      return Outcome::Attach;
    }
    auto k = base::parseInt64(line);
    if (!k || *k < 1 || *k > static_cast<int64_t>(sessions_.size())) {
      say(fmt::format("\nno such choice: {}\n", base::escapeUnprintable(line)));
      return std::nullopt;
    }
    current = sessions_[static_cast<size_t>(*k - 1)].id;
    return Outcome::Attach;
  }

  // The list of sessions and a line editor for the choice, in raw mode so
  // that no key raises a signal in the plugin (it shares our process
  // group). Output of every session keeps being drained meanwhile.
  Outcome menu(std::string& current) {
    if (auto o = refresh()) return *o;
    showList(current);
    say(prompt(current));
    std::string line;
    Pacer pacer;
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd(), POLLIN, 0}};
      if (::poll(fds, 2, pacer.current()) < 0 && errno != EINTR) return Outcome::Hangup;
      if ((fds[1].revents & POLLIN) && takeSignals().terminate) return Outcome::Terminated;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return Outcome::Hangup;
        for (ssize_t i = 0; i < n; ++i) {
          const char c = buf[i];
          if (c == '\r' || c == '\n') {
            say("\n");
            if (auto o = choose(line, current)) return *o;
            line.clear();
            say(prompt(current));
          } else if (c == 0x7f || c == '\b') {
            if (!line.empty()) {
              line.pop_back();
              say("\b \b");
            }
          } else if (c == 0x03 || c == 0x15) {  // Ctrl-C, Ctrl-U: start the line again
            line.clear();
            say(fmt::format("\n{}", prompt(current)));
          } else if (c == 0x04 && line.empty()) {  // Ctrl-D
            say("\n");
            return Outcome::Quit;
          } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && line.size() < 32) {
            line += c;
            say(std::string_view(&c, 1));
          }
        }
      }
      bool moved = false;
      if (auto o = drain("", &moved)) return *o;
      if (moved) {
        pacer.busy();
      } else {
        pacer.idle();
      }
    }
  }

  Client& client_;
  LocalTerminal& term_;
  std::vector<Tracked> sessions_;
  std::string header_;
  std::string failure_;
};

}  // namespace

int runShell(const Options& opts) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    report("shell needs a terminal on standard input and output (without one: exec -- COMMAND)");
    return 2;
  }
  if (auto st = installSignalHandlers(); !st) {
    report(st.error().text());
    return 1;
  }
  auto term = LocalTerminal::open(STDIN_FILENO);
  if (!term) {
    report(term.error().text());
    return 1;
  }
  auto client = Client::start({opts.plugin, opts.stateDir, opts.settings});
  if (!client) {
    report(client.error().text());
    return 1;
  }
  const WindowSize size = localSize();
  auto info = client->create(size.cols, size.rows);
  if (!info) {
    report(client->describe(info.error()));
    client->stop();
    return 1;
  }
  report(fmt::format("session {} ({}); Ctrl-] d detaches", info->SessionID, info->Shell));
  return Bridge(*client, *term).run(*info);
}

}  // namespace host::devhost
