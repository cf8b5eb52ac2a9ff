// The bridge is one loop on one thread: poll the keyboard, the signal
// pipe and the server's connection, hand the keys to the session's
// follower (client/session_follower.h), which writes them to the shell,
// and show the output its read brings from the cursor this terminal has
// shown, with the same error ladder as a browser tab's bridge. The read is
// one the server holds until output comes (devhost.read), so output shows
// as it comes and an idle session costs nothing. While output flows, the
// next read goes to the server before the answer in hand is written out:
// the server's answer travels while this terminal draws, and the terminal
// is not left idle for a round trip between pieces.
//
// The session shown here is marked as shown at the server, which reads
// every session's output itself, whether or not a client shows it, into
// its copy of the session's screen and the output it keeps for clients.
// Reattaching, from the list or in a new client, is a redraw from that
// copy at this terminal's size (the scrollback, the screen, the modes its
// program set), and the output goes on from where the copy stood; when
// more came since this terminal (or the last client) left than the server
// keeps, a line says how much.
//
// This terminal keeps a copy of the session's screen too, fed with what
// it shows: while the session is larger than the terminal (a larger
// client is the latest), the terminal shows a view of the copy's top-left
// part (screen/view.h) instead of the output, whose lines would wrap and
// whose last rows would land on the terminal's own.
#include "devhost/cmd/shell.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "devhost/cli/report.h"
#include "devhost/cli/signals.h"
#include "devhost/client/client.h"
#include "devhost/client/pacing.h"
#include "devhost/client/session_follower.h"
#include "devhost/cmd/sessions.h"
#include "devhost/common/plugin_options.h"
#include "devhost/screen/screen.h"
#include "devhost/screen/view.h"
#include "devhost/term/detach_key.h"
#include "devhost/term/localterm.h"
#include "devhost/term/menu_keys.h"
#include "devhost/term/screen_modes.h"
#include "devhost/term/screen_reset.h"

namespace devhost {

namespace {

// A read answered sooner than this with nothing did not wait at the server.
constexpr auto kAnsweredAtOnce = std::chrono::milliseconds(SessionFollower::kWaitMs / 2);

struct Tracked {
  std::string id;
  std::string shell;
  int64_t pid = 0;
  std::string createdAt;
  int64_t number = 0;  // the server's, as ls shows it; 0 until the list learns it
  std::string name;    // as ls shows it, once the list learns it
  std::string title;
  uint64_t shown = 0;   // output up to this cursor has been on this terminal
  uint64_t offset = 0;  // the session's output offset, as last seen
  bool ended = false;   // its output has ended
  ScreenModes screen;   // what the output shown has done to the terminal
  // Whether `shown` is this terminal's own; a session attached from the
  // command line learns it from the server first.
  bool ownCursor = true;
};

Tracked tracked(const terminal::Info& info) { return {info.SessionID, info.Shell, info.PID, info.CreatedAt}; }
Tracked tracked(const terminal::CreateResult& info) { return {info.SessionID, info.Shell, info.PID, {}}; }

enum class Outcome { Detached, Menu, Ended, Quit, Attach, Failed, Terminated, Hangup };

WindowSize localSize() {
  WindowSize s = windowSize(STDIN_FILENO);
  if (s.cols <= 0 || s.rows <= 0) return {80, 24};
  return s;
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
  Bridge(Client& c, LocalTerminal& t, std::optional<char> escape) : client_(c), term_(t), escape_(escape) {}

  // Shows `first` (announcing it when `reattach`), then whatever the
  // person picks from the list of sessions.
  int run(Tracked first, bool reattach) {
    sessions_.push_back(std::move(first));
    std::string current = sessions_.front().id;
    for (;;) {
      Outcome o = Outcome::Menu;
      if (Tracked* s = find(current)) o = attached(*s, reattach);
      switch (o) {
        case Outcome::Ended: {
          // As tmux does: with no other session open, the client ends.
          if (auto f = refresh()) return finishOutcome(*f);
          const std::string ended = endedName(current);
          endSession(current);
          if (openForPeople() == 0) {
            sayLine(fmt::format("[tirn-devhost: {} ended]", ended));
            return finish(0);
          }
          header_ = fmt::format("[tirn-devhost: {} ended]", ended);
          break;
        }
        case Outcome::Menu:
          // The server reads its output meanwhile.
          if (auto st = client_.hide(); !st) return finishOutcome(failed(st.error()));
          header_ = fmt::format("[tirn-devhost: left {}; it keeps running]", base::escapeUnprintable(current));
          break;
        default: return finishOutcome(o);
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

  // Leaves every session running in the server but a quit: that closes them
  // all.
  int finish(int status) {
    term_.restore();
    client_.disconnect();
    if (!failure_.empty()) {
      if (lineOpen_) (void)writeStdout("\n");  // on the way out: report() still tries stderr
      report(failure_);
    }
    return status;
  }

  int finishOutcome(Outcome o) {
    switch (o) {
      case Outcome::Detached:
        term_.restore();
        if (lineOpen_) (void)writeStdout("\n");  // the report starts a line of its own
        report(detachedFrom_.empty()
                   ? std::string("detached; the sessions keep running (tirn-devhost attach returns to one)")
                   : fmt::format("detached from {}; it keeps running (tirn-devhost attach returns to it)",
                                 base::escapeUnprintable(detachedFrom_)));
        return finish(0);
      case Outcome::Quit: closeAll(); return finish(0);
      case Outcome::Terminated:
        // main ends the process by the signal once everything is undone.
        return finish(128 + terminateRequested());
      case Outcome::Failed:
      case Outcome::Hangup:  // the terminal has gone: nobody will read a message
        return finish(1);
      default: return finish(0);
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

  void closeAll() {
    auto l = client_.list();
    if (!l) return;
    for (const auto& info : *l) (void)client_.close(info.SessionID);
  }

  // ---------------------------------------------------------------- attached

  // What the follower of `s` learns, on this terminal.
  class View : public FollowerView {
   public:
    View(Bridge& b, Tracked& s) : bridge_(b), s_(s) {}
    bool output(uint64_t /*at*/, std::string_view bytes) override { return bridge_.show(s_, bytes); }
    // The terminal shows nothing of the session before a redraw.
    bool redraw(std::string_view bytes) override {
      s_.screen = ScreenModes();
      redrawn_ = true;
      return bridge_.showRedraw(s_, bytes);
    }
    void lost(uint64_t bytes, uint64_t /*oldest*/, uint64_t kept) override {
      bridge_.sayLine(redrawn_
                          ? fmt::format("[tirn-devhost: {} bytes of output came while you were away, more than the "
                                        "server keeps; the screen above is the session's as it is now]",
                                        bytes)
                          : fmt::format("[tirn-devhost: output lost: {} bytes came while you were away, more than the "
                                        "server keeps; showing the last {} bytes]",
                                        bytes, kept));
      s_.screen.forgetLine();
    }
    void notice(std::string_view text) override {
      bridge_.sayLine(fmt::format("[tirn-devhost: {}]", base::escapeUnprintable(text)));
    }

   private:
    Bridge& bridge_;
    Tracked& s_;
    bool redrawn_ = false;
  };

  // How a follow that stopped ends the showing.
  Outcome stopped(Follow f, const SessionFollower& follower) {
    switch (f) {
      case Follow::Ended: return Outcome::Ended;
      case Follow::ViewGone: return Outcome::Hangup;
      default: return failed(follower.error());
    }
  }

  // Shows `s` here: a session just created from its start, any other
  // drawn again from the server's model of its screen (this terminal was
  // reset on the way out, or never showed it), at this terminal's size,
  // with its output going on from there.
  Outcome attached(Tracked& s, bool reattach) {
    if (auto st = term_.makeRaw(); !st) {
      failure_ = st.error().text();
      return Outcome::Failed;
    }
    if (reattach) sayLine(fmt::format("[tirn-devhost: attached to {}]", base::escapeUnprintable(s.id)));
    saveTitle();
    SessionFollower follower(client_, s.id, s.shown);
    View view(*this, s);
    const WindowSize size = localSize();
    const std::optional<uint64_t> seen = s.ownCursor ? std::optional<uint64_t>(s.shown) : std::nullopt;
    const Follow began = reattach ? follower.start(seen, Begin::Redraw, view, size.cols, size.rows)
                                  : follower.start(s.shown, Begin::Present, view, size.cols, size.rows);
    if (began != Follow::Going) return stopped(began, follower);
    s.ownCursor = true;
    s.shown = follower.cursor();
    s.offset = follower.present();
    noticedSize_ = {};
    (void)followSize(s);
    sizeNotice();
    const Outcome o = bridge(s, follower, view);
    s.shown = follower.cursor();
    s.offset = follower.present();
    if (painting_) (void)writeStdout("\x1b[?25h");
    painting_ = false;
    model_.reset();
    resetScreen();
    lineOpen_ = s.screen.lineOpen();
    return o;
  }

  // Writes output of `s` to this terminal, following what it does to it;
  // while the session is larger than this terminal, its top-left view in
  // place of the bytes.
  bool show(Tracked& s, std::string_view bytes) {
    if (!model_) freshModel();
    fitModel();
    model_->feed(bytes);
    return showAsItCame(s, bytes);
  }

  // A redraw of the session's screen: drawn for this terminal's rows, so
  // the copy takes it at that height at least (a redraw's rows below the
  // session's would scroll a copy of the session's height), then the
  // session's.
  bool showRedraw(Tracked& s, std::string_view bytes) {
    freshModel();
    model_->feed(bytes);
    fitModel();
    return showAsItCame(s, bytes);
  }

  // `bytes`, in the copy already, on this terminal: as they came, or as
  // the view of the copy.
  bool showAsItCame(Tracked& s, std::string_view bytes) {
    if (const std::optional<bool> drawn = followSize(s)) return *drawn;
    const bool written = writeStdout(bytes).has_value();
    s.screen.feed(bytes);
    shown(s);
    return written;
  }

  // ---------------------------------------------------------------- a smaller terminal

  // The copy of the session's screen this terminal follows, as the
  // server's copy stands: every byte shown goes into it, so that a view
  // can be drawn from it whenever the session grows past this terminal
  // (a larger client became the latest). A redraw starts it afresh. It
  // starts at least as tall as this terminal (see showRedraw); fitModel()
  // gives it the session's size.
  void freshModel() {
    const wire::SizeData& z = client_.sessionSize();
    const WindowSize here = localSize();
    model_ = std::make_unique<Screen>(z.Cols > 0 ? static_cast<int>(z.Cols) : here.cols,
                                      std::max<int>(here.rows, static_cast<int>(z.Rows)), 0);
    view_.forget();
  }

  // The copy takes the session's size as soon as the server says it: the
  // notice comes before the output that has the new size, in the same
  // stream as the answers.
  void fitModel() {
    const wire::SizeData& z = client_.sessionSize();
    if (z.Cols > 0 && z.Rows > 0 && (model_->cols() != z.Cols || model_->rows() != z.Rows))
      model_->resize(static_cast<int>(z.Cols), static_cast<int>(z.Rows));
  }

  // Whether the session's size or this terminal's has changed since the
  // last look.
  bool sizesChanged() {
    const wire::SizeData& z = client_.sessionSize();
    const WindowSize here = localSize();
    const std::array<int64_t, 4> now{z.Cols, z.Rows, here.cols, here.rows};
    return std::exchange(lookedAt_, now) != now;
  }

  bool paint() {
    const WindowSize here = localSize();
    screenShown(false);
    return writeStdout(view_.update(*model_, here.cols, here.rows)).has_value();
  }

  // Follows the session's size, with the copy up to date: while the
  // session is larger than this terminal in either way, the terminal shows
  // its top-left part drawn from the copy, as tmux draws a smaller client;
  // once it fits again, the terminal gets the copy's screen as a redraw
  // and the output goes on as it comes. Whether the terminal was written
  // to so (and so needs no output written as it came), and how that went.
  std::optional<bool> followSize(Tracked& s) {
    if (!model_) freshModel();
    fitModel();
    const wire::SizeData& z = client_.sessionSize();
    const WindowSize here = localSize();
    const bool larger = z.Cols > here.cols || z.Rows > here.rows;
    if (larger) {
      if (!painting_) view_.forget();
      painting_ = true;
      return paint();
    }
    if (!painting_) return std::nullopt;
    painting_ = false;
    const std::string redraw = model_->redraw(here.rows);
    s.screen = ScreenModes();
    s.screen.feed(redraw);
    shown(s);
    return writeStdout("\x1b[0m\x1b[?25h\x1b[H\x1b[2J" + redraw).has_value();
  }

  // This terminal shows what the output of `s` has made of it.
  void shown(const Tracked& s) {
    screenShown(s.screen.alternate1049());
    lineOpen_ = s.screen.lineOpen();
  }

  // Keys to the shell and output to this terminal until the session ends
  // or the person leaves it. A detach or the list waits until the keys
  // typed before it have gone to the shell. One read is always posted: the
  // server answers it when output comes, so the loop waits on the keyboard,
  // the signals and the connection alike.
  Outcome bridge(Tracked& s, SessionFollower& follower, View& view) {
    using Clock = std::chrono::steady_clock;
    DetachKeyScanner keys(escape_);
    // For a session the server does not follow, whose reads it answers at
    // once, the next read waits as a polling loop's would.
    Pacer pacer;
    std::optional<Outcome> leaveAfter;  // detach or the list, once the input is sent
    auto postAt = Clock::now(), postedAt = postAt;
    for (;;) {
      if (!follower.outputPosted() && Clock::now() >= postAt) {
        if (const Follow f = follower.postOutput(); f != Follow::Going) return stopped(f, follower);
        postedAt = Clock::now();
      }
      // Input still held goes on at once, never after the held read.
      int timeout = -1;
      if (follower.outputReady() || follower.hasInput()) timeout = 0;
      else if (!follower.outputPosted())
        timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(std::max(postAt - Clock::now(), Clock::duration{})).count());
      const bool takeKeys = !leaveAfter && follower.takesInput();
      pollfd fds[3] = {{STDIN_FILENO, static_cast<short>(takeKeys ? POLLIN : 0), 0},
                       {signalFd(), POLLIN, 0},
                       {client_.fd(), static_cast<short>(follower.outputPosted() ? POLLIN : 0), 0}};
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) return Outcome::Hangup;
      if (fds[1].revents & POLLIN) {
        const SignalEvents ev = takeSignals();
        if (ev.terminate) return Outcome::Terminated;
        if (ev.resized) {
          const WindowSize size = localSize();
          if (const Follow f = follower.resize(size.cols, size.rows); f != Follow::Going) return stopped(f, follower);
        }
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return Outcome::Hangup;
        if (n > 0) {
          const auto k = keys.feed(std::string_view(buf, static_cast<size_t>(n)));
          follower.queueInput(k.send);
          if (k.detach) leaveAfter = Outcome::Detached;
          if (k.menu) leaveAfter = Outcome::Menu;
        }
      }
      if (follower.hasInput())
        if (const Follow f = follower.deliverInput(view); f != Follow::Going) return stopped(f, follower);
      if (leaveAfter && !follower.hasInput()) {
        detachedFrom_ = s.id;
        return *leaveAfter;
      }
      if (follower.outputReady()) {
        // While output flows, the next read is at the server as this
        // answer is written out, so that the terminal has the next piece
        // as soon as it took this one.
        const auto tookAt = Clock::now();
        if (const Follow f = follower.takeOutput(view, true); f != Follow::Going) return stopped(f, follower);
        if (follower.outputPosted()) postedAt = tookAt;
        const bool atOnce = follower.lastOutput() == 0 && Clock::now() - postedAt < kAnsweredAtOnce;
        postAt = Clock::now() + std::chrono::milliseconds(atOnce ? pacer.idle() : 0);
        if (!atOnce) pacer.busy();
      }
      if (sizesChanged()) (void)followSize(s);
      sizeNotice();
    }
  }

  // When the session (its latest client's size) is smaller than this
  // terminal, the terminal's last row says so: it shows in the top-left
  // corner. The row is written with the cursor saved and restored around
  // it, so the session's output goes on where it was. Said once for each
  // size. A larger session is shown as a view cut at this terminal's edges
  // (followSize), which says it by itself.
  void sizeNotice() {
    if (painting_) return;
    const wire::SizeData& z = client_.sessionSize();
    const WindowSize here = localSize();
    const std::pair<int64_t, int64_t> now{z.Cols, z.Rows};
    if (z.Cols == 0 || now == noticedSize_) return;
    noticedSize_ = now;
    if (z.Cols == here.cols && z.Rows == here.rows) return;
    const std::string text = fmt::format(
        "[tirn-devhost: session {}x{} (its latest client's size); it shows in the top-left corner]", z.Cols, z.Rows);
    (void)writeStdout(
        fmt::format("\x1b"
                    "7\x1b[{};1H\x1b[0m\x1b[2K{}\x1b"
                    "8",
                    here.rows, text.substr(0, here.cols)));
  }

  // ---------------------------------------------------------------- the list

  // Brings the list up to date with the plugin's: sessions it closed by
  // itself disappear, and those opened from other terminals appear.
  std::optional<Outcome> refresh() {
    auto l = listSessions(client_);
    if (!l) return failed(l.error());
    std::vector<Tracked> next;
    for (const auto& [info, number, mark] : *l) {
      Tracked t = tracked(info);
      t.number = number;
      if (mark) {
        t.name = mark->Name;
        t.title = mark->Title;
      }
      if (const Tracked* old = find(info.SessionID)) {
        t.shown = old->shown;
        t.ended = old->ended;
        t.screen = old->screen;
        t.ownCursor = old->ownCursor;
      } else {
        t.ownCursor = false;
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
    for (const Tracked& s : sessions_) {
      std::string note;
      if (s.ownCursor && s.offset > s.shown) note = fmt::format("  ({} bytes not shown yet)", s.offset - s.shown);
      if (s.ended) note += "  (ended)";
      const std::string name = s.name.empty() ? "" : s.name + "  ";
      const std::string title = s.title.empty() ? "" : fmt::format("  \"{}\"", base::escapeUnprintable(s.title));
      text += fmt::format("  {}) {}{}  {}  pid {}  started {}{}{}{}\n", s.number, name, base::escapeUnprintable(s.id),
                          base::escapeUnprintable(s.shell), s.pid, base::escapeUnprintable(clockTime(s.createdAt)),
                          title, note, s.id == current ? "  *" : "");
    }
    say(text);
  }

  size_t running() const {
    return static_cast<size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const Tracked& s) { return !s.ended; }));
  }

  // The sessions still open for people to go to: exec's one-shot
  // sessions, which have no number, are not among them.
  size_t openForPeople() const {
    return static_cast<size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const Tracked& s) { return !s.ended && s.number > 0; }));
  }

  // "session 3", or "session t-..." for one without a number.
  std::string endedName(const std::string& id) const {
    const auto s = std::find_if(sessions_.begin(), sessions_.end(), [&](const Tracked& t) { return t.id == id; });
    return s != sessions_.end() && s->number > 0 ? fmt::format("session {}", s->number)
                                                 : fmt::format("session {}", base::escapeUnprintable(id));
  }

  std::string prompt(const std::string& current) const {
    if (askingToQuit_) {
      const size_t n = running();
      if (n == 1) return "1 session is still running; close it and quit? [y/N] ";
      return fmt::format("{} sessions are still running; close them and quit? [y/N] ", n);
    }
    const auto s = std::find_if(sessions_.begin(), sessions_.end(), [&](const Tracked& t) { return t.id == current; });
    if (s != sessions_.end() && s->number > 0)
      return fmt::format(
          "number or name to attach [{}], n for a new session, c NUMBER to close one, d to detach, q to quit: ",
          s->number);
    return "number or name to attach, n for a new session, c NUMBER to close one, d to detach, q to quit: ";
  }

  // The session the list shows with the number or name `text`, or nullptr.
  const Tracked* numbered(std::string_view text) const {
    auto k = base::parseInt64(text);
    for (const auto& s : sessions_)
      if ((k && *k > 0 && s.number == *k) || (!s.name.empty() && s.name == text)) return &s;
    return nullptr;
  }

  // What the person chose with `line`; nullopt to ask again.
  std::optional<Outcome> choose(std::string_view line, std::string& current) {
    line = base::trimSpace(line);
    if (askingToQuit_) {
      askingToQuit_ = false;
      if (line == "y" || line == "Y" || line == "yes") return Outcome::Quit;
      return std::nullopt;
    }
    if (line == "q") {
      // Quitting closes every session: ask first while any still runs.
      if (running() == 0) return Outcome::Quit;
      askingToQuit_ = true;
      return std::nullopt;
    }
    // A name wins over "c NUMBER" ("cargo"); n, d and q stay the keys.
    if (line.size() > 1 && !base::parseInt64(line))
      if (const Tracked* s = numbered(line)) {
        current = s->id;
        return Outcome::Attach;
      }
    if (line.starts_with('c')) return closeOne(line, current);
    if (line == "d") return detachFromList(current);
    if (line == "n") {
      const WindowSize size = localSize();
      auto info = client_.create(size.cols, size.rows);
      if (!info) {
        if (!info.error().is(ErrRefused)) return failed(info.error());
        say(fmt::format("\n{}\n", base::escapeUnprintable(client_.describe(info.error()))));
        return std::nullopt;
      }
      sessions_.push_back(tracked(*info));
      current = info->SessionID;
      return Outcome::Attach;
    }
    if (line.empty()) {
      if (find(current)) return Outcome::Attach;
      if (sessions_.empty()) return std::nullopt;
      current = sessions_.front().id;
      return Outcome::Attach;
    }
    const Tracked* s = numbered(line);
    if (s == nullptr) {
      say(fmt::format("\nno such choice: {}\n", base::escapeUnprintable(line)));
      return std::nullopt;
    }
    current = s->id;
    return Outcome::Attach;
  }

  // Leaves the list and this command; every session keeps running.
  Outcome detachFromList(const std::string& current) {
    detachedFrom_ = find(current) ? current : "";
    return Outcome::Detached;
  }

  // "c NUMBER": closes that session, and shows the list again.
  std::optional<Outcome> closeOne(std::string_view line, const std::string& current) {
    const Tracked* s = numbered(base::trimSpace(line.substr(1)));
    if (s == nullptr) {
      say(fmt::format("\nno such choice: {}\n", base::escapeUnprintable(line)));
      return std::nullopt;
    }
    const std::string id = s->id;
    if (auto st = client_.close(id); !st) {
      if (!st.error().is(ErrRefused)) return failed(st.error());
      // A session the plugin no longer knows is closed as well.
      if (!st.error().is(pluginapi::ErrNotFound)) {
        say(fmt::format("\n{}\n", base::escapeUnprintable(client_.describe(st.error()))));
        return std::nullopt;
      }
    }
    std::erase_if(sessions_, [&](const Tracked& s) { return s.id == id; });
    header_ = fmt::format("[tirn-devhost: closed {}]", base::escapeUnprintable(id));
    showList(current);
    return std::nullopt;
  }

  // The list of sessions and a line editor for the choice, in raw mode so
  // that no key raises a signal. The server reads the output of every
  // session meanwhile; its connection is watched for the server going away.
  Outcome menu(std::string& current) {
    if (auto o = refresh()) return *o;
    showList(current);
    say(prompt(current));
    std::string line;
    DetachKeyScanner escapes(escape_);
    MenuKeys keys;
    for (;;) {
      pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {signalFd(), POLLIN, 0}, {client_.fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) return Outcome::Hangup;
      if ((fds[1].revents & POLLIN) && takeSignals().terminate) return Outcome::Terminated;
      if (fds[2].revents)
        if (auto st = client_.takeNotices(); !st) return failed(st.error());
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return Outcome::Hangup;
        // The escape key works here as in a session: d detaches, s shows
        // the list again.
        const auto typed = escapes.feed(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
        if (typed.detach) return detachFromList(current);
        for (const char c : keys.feed(typed.send)) {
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
            askingToQuit_ = false;
            say(fmt::format("\n{}", prompt(current)));
          } else if (c == 0x04 && line.empty()) {  // Ctrl-D: as q
            say("\n");
            if (auto o = choose("q", current)) return *o;
            say(prompt(current));
          } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && line.size() < 32) {
            line += c;
            say(std::string_view(&c, 1));
          }
        }
        if (typed.menu) {
          if (auto o = refresh()) return *o;
          line.clear();
          askingToQuit_ = false;
          showList(current);
          say(prompt(current));
        }
      }
    }
  }

  // ---------------------------------------------------------------- own text

  // Text for the raw terminal, which does not turn "\n" into "\r\n" itself.
  void say(std::string_view text) {
    if (text.empty()) return;
    std::string out;
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    (void)writeStdout(out);  // as above: the output path notices a gone terminal
    lineOpen_ = text.back() != '\n';
  }

  // One line of text, on a line of its own.
  void sayLine(std::string_view text) {
    if (lineOpen_) say("\n");
    say(fmt::format("{}\n", text));
  }

  Client& client_;
  LocalTerminal& term_;
  std::optional<char> escape_;  // nullopt: none, every key goes to the session
  std::vector<Tracked> sessions_;
  std::string header_;
  std::string failure_;
  // The cursor is not at the start of a line: text of our own begins with
  // a line feed.
  bool lineOpen_ = false;
  // The list's prompt asks whether to quit though sessions still run.
  bool askingToQuit_ = false;
  std::string detachedFrom_;
  std::pair<int64_t, int64_t> noticedSize_;  // the session size the last notice was for
  std::unique_ptr<Screen> model_;            // the session's screen, as shown here
  ScreenView view_;
  bool painting_ = false;              // the terminal shows the view, not the output
  std::array<int64_t, 4> lookedAt_{};  // the sizes sizesChanged() saw last
};

// The greeting's word on the keys.
std::string keysText(std::optional<char> escape) {
  if (!escape) return "no escape key (-e none): the session is left by closing this terminal";
  const std::string key = escapeKeyName(*escape);
  return fmt::format("{} d detaches, {} s lists the sessions", key, key);
}

// What runShell and runAttach share before the bridge: a terminal, the
// signal handlers, and the server.
struct Start {
  std::optional<LocalTerminal> term;
  std::optional<Client> client;
  int status = 0;  // when `client` is missing: the exit status
};

Start begin(const Options& opts, Reach reach) {
  Start st;
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    report(fmt::format("{} needs a terminal on standard input and output (without one: tirn-devhost exec -- COMMAND)",
                       opts.command));
    st.status = 2;
    return st;
  }
  st.status = 1;
  // Inside a session of ours, the keys would reach the outer client first:
  // the escape key would detach that one, not this.
  if (const char* outer = std::getenv(kSessionEnv); outer && *outer && !opts.nested) {
    report(
        fmt::format("this terminal is a tirn-devhost session already ({} is set); give --nested to open one "
                    "inside it all the same",
                    kSessionEnv));
    return st;
  }
  if (auto s = installSignalHandlers(); !s) {
    report(s.error().text());
    return st;
  }
  auto term = LocalTerminal::open(STDIN_FILENO);
  if (!term) {
    report(term.error().text());
    return st;
  }
  st.term.emplace(std::move(*term));
  auto client = Client::connect(clientOptions(opts, reach));
  if (!client) {
    report(client.error().is(ErrNoServer) ? "no server is running, so no session to attach (tirn-devhost starts one)"
                                          : client.error().text());
    return st;
  }
  st.client.emplace(std::move(*client));
  return st;
}

}  // namespace

int runShell(const Options& opts) {
  if (opts.detached) return runNewDetached(opts);
  Start st = begin(opts, Reach::StartIfNone);
  if (!st.client || !st.term) return st.status;
  const WindowSize size = localSize();
  auto info = createSession(*st.client, opts, size.cols, size.rows);
  if (!info) {
    report(st.client->describe(info.error()));
    return 1;
  }
  report(fmt::format("session {} ({}); {}", base::escapeUnprintable(info->SessionID),
                     base::escapeUnprintable(info->Shell), keysText(opts.escape)));
  return Bridge(*st.client, *st.term, opts.escape).run(tracked(*info), false);
}

int runAttach(const Options& opts) {
  Start st = begin(opts, Reach::ExistingOnly);
  if (!st.client || !st.term) return st.status;
  auto picked = pickSession(*st.client, opts.target, Pick::MostRecentlyLeft);
  if (!picked) {
    report(st.client->describe(picked.error()));
    return 1;
  }
  Tracked t = tracked(*picked);
  t.ownCursor = false;
  return Bridge(*st.client, *st.term, opts.escape).run(std::move(t), true);
}

}  // namespace devhost
