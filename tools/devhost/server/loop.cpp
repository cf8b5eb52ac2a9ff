// The loop: one wait (poller.h) over the listener, the plugin's connection and exit,
// the signal descriptor and the clients; then a tick for what is due
// without news (a hung plugin, frames that stopped half-way, the
// directory, the drains, the check whether to end). And the ending: the
// lock, the notice to every client, the plugin stopped.
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "devhost/common/server_wire.h"
#include "devhost/server/server_loop.h"
#include "terminal/wire.h"

namespace devhost {

namespace {

// The least output kept per session, whatever TIRN_DEVHOST_BUFFER says.
constexpr size_t kMinBuffer = 4096;

// How often the loop wakes without news: drains and the end check.
constexpr auto kTick = std::chrono::milliseconds(100);
// While nobody is connected: how often the server asks whether it can end.
constexpr auto kCheckEvery = std::chrono::milliseconds(200);
// The last steps: the lock, and the ending notices to every client.
constexpr auto kEndLock = std::chrono::seconds(5);
constexpr auto kEndFlush = std::chrono::seconds(2);
// The answers still in flight, before the plugin is asked to shut down.
constexpr auto kEndSettle = std::chrono::seconds(2);
// Freed memory goes back to the system at most this often: a trim walks
// the whole heap.
constexpr auto kTrimEvery = std::chrono::seconds(1);

std::string signalName(int sig) {
  std::string name = ::strsignal(sig);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

int Server::scrollbackLines(const Options& opts) {
  int lines = Screen::kDefaultScrollback;
  for (const auto& [name, value] : opts.settings) {
    if (name != kScrollbackSetting) continue;
    if (value == "off") lines = SessionMarks::kNoScreens;
    else if (auto n = base::parseInt64(value); n && *n >= 0 && *n <= kMaxScrollback) lines = static_cast<int>(*n);
  }
  return lines;
}

size_t Server::bufferBytes(const Options& opts) {
  size_t bytes = SessionMarks::kDefaultBuffer;
  for (const auto& [name, value] : opts.settings) {
    if (name != kBufferSetting) continue;
    std::string_view text = base::trimSpace(value);
    size_t unit = 1;
    if (text.ends_with('K') || text.ends_with('k')) unit = 1024;
    if (text.ends_with('M') || text.ends_with('m')) unit = size_t{1} << 20;
    if (unit > 1) text.remove_suffix(1);
    if (auto n = base::parseInt64(text); n && *n > 0 && static_cast<size_t>(*n) <= SessionMarks::kMaxBuffer / unit)
      bytes = std::max(static_cast<size_t>(*n) * unit, kMinBuffer);
  }
  return bytes;
}

Server::Server(const Options& opts, ServerDir dir, host::Listener listener, host::Plugin plugin, base::UniqueFd signals,
               ConsoleStart consoles)
    : opts_(opts),
      deadlines_(Deadlines::fromSettings(opts.settings)),
      dir_(std::move(dir)),
      listener_(std::move(listener)),
      plugin_(std::move(plugin)),
      signals_(std::move(signals)),
      startedAt_(base::now()),
      consoles_(std::move(consoles)) {
  struct stat st {};
  if (::lstat(dir_.path().c_str(), &st) == 0) dirID_ = {st.st_dev, st.st_ino};
}

int Server::run() {
  while (!ending_) {
    // Frames that waited for room in their client's queue, then the
    // plugin's next requests in turn.
    routeHeld();
    auto ready = [this](uint64_t owner) {
      touch(owner);  // its queue may shrink: it may be read again
      return roomForAnswers(owner);
    };
    if (auto st = queue_.dispatch(ready); !st) pluginFailed(st.error());
    if (ending_) break;
    pollOnce();
    reap();
    if (!ending_) tick();
  }
  return finish(ending_.value_or(Ending{}));
}

// Tokens of the descriptors that are not clients' (client ids count from 1).
namespace {
constexpr uint64_t kListenerToken = ~uint64_t{0};
constexpr uint64_t kPluginToken = kListenerToken - 1;
constexpr uint64_t kExitToken = kListenerToken - 2;
constexpr uint64_t kSignalToken = kListenerToken - 3;
constexpr uint32_t kIn = EPOLLIN, kOut = EPOLLOUT;
}  // namespace

void Server::pollOnce() {
  flushAnswers();
  watchAll();
  if (ending_) return;
  // The next read of a session's output that is due ends the wait.
  auto wait = kTick;
  if (const auto now = Clock::now(); nextRead_ < now + kTick)
    wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(nextRead_, now) - now);
  auto events = poller_.wait(wait);
  if (!events) return end(events.error().text(), 1);
  takeEvents(*events);
}

// Brings what the poller watches in line: the fixed descriptors, and the
// clients touched since the last wait (the others' events are as they were).
// A client that is not read is watched for its hang-up only.
void Server::watchAll() {
  const uint32_t listen = unixRest_.resting(Clock::now()) ? 0 : kIn;
  const uint32_t plugin = kIn | (queue_.wantsWrite() ? kOut : 0);
  for (auto [fd, token, ev] :
       {std::tuple{listener_.fd(), kListenerToken, listen}, std::tuple{plugin_.connectionFd(), kPluginToken, plugin},
        std::tuple{plugin_.exitFd(), kExitToken, kIn}, std::tuple{signals_.get(), kSignalToken, kIn}}) {
    if (auto st = poller_.watch(fd, token, ev); !st) return end(st.error().text(), 1);
  }
  for (uint64_t id : std::exchange(touched_, {})) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    ClientConn& c = it->second;
    c.touched = false;
    if (c.gone()) continue;
    const uint32_t ev = (paused(c) ? 0 : kIn) | (c.wantsWrite() ? kOut : 0);
    if (auto st = poller_.watch(c.fd(), id, ev); !st) c.leave("could not be watched: " + st.error().text());
  }
}

void Server::takeEvents(std::span<const epoll_event> events) {
  uint32_t listen = 0, plugin = 0, exited = 0, signal = 0;
  for (const auto& e : events) {
    if (e.data.u64 == kListenerToken) listen = e.events;
    else if (e.data.u64 == kPluginToken) plugin = e.events;
    else if (e.data.u64 == kExitToken) exited = e.events;
    else if (e.data.u64 == kSignalToken) signal = e.events;
  }
  if (signal & EPOLLIN) takeSignal();
  if (plugin & EPOLLOUT) {
    if (auto st = queue_.flush(); !st) pluginFailed(st.error());
  }
  if (plugin & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    takeAnswers();
    flushAnswers();
  } else if (exited) {
    pluginFailed(base::Error::make("the plugin ended"));
  }
  if (ending_) return;
  if (listen & EPOLLIN) acceptAll();
  ready_.clear();
  for (const auto& e : events) {
    if (e.data.u64 >= kSignalToken) continue;
    ClientConn* c = findConn(e.data.u64);
    if (c == nullptr) continue;
    touch(*c);
    // A client not read sees its hang-up only here: it takes its
    // waiting requests along at once.
    if ((e.events & (EPOLLHUP | EPOLLERR)) && paused(*c)) c->leave("closed the connection");
    const bool read = (e.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    ready_.push_back({c, read, read && !paused(*c), (e.events & EPOLLOUT) != 0});
  }
  io_.forEach(ready_.size(), [this](size_t i) {
    const Ready& r = ready_[i];
    if (r.write && !r.conn->gone()) r.conn->flush();
    if (r.receive) r.conn->receive();
  });
  for (const Ready& r : ready_)
    if (r.read) routeWhileRoom(*r.conn);
  flushAnswers();
  boundPartials();
}

// Writes the answers queued since the last time, each client's on one of
// the pool's threads.
void Server::flushAnswers() {
  io_.forEach(unsent_.size(), [this](size_t i) {
    assert(unsent_[i]->queuedForFlush);
    unsent_[i]->flush();
  });
  for (ClientConn* c : unsent_) c->queuedForFlush = false;
  unsent_.clear();
}

void Server::tick() {
  const auto now = Clock::now();
  log_.flush();
  if (queue_.overdue(deadlines_.answerLimit)) {
    plugin_.kill();
    pluginGone_ = true;
    end(fmt::format("the plugin stopped answering (nothing for {}); it was killed",
                    describeDeadline(deadlines_.answerLimit)),
        1);
    return;
  }
  checkFrames(now);
  checkDirectory(now);
  if (ending_) return;
  queueDrains(now);
  expireReads(now);
  if (trimWanted_ && now >= nextTrim_) {
    // glibc keeps what the heap freed (a client's buffers, a session's kept
    // output) unless asked to give it back.
    ::malloc_trim(0);
    trimWanted_ = false;
    nextTrim_ = now + kTrimEvery;
  }
  expireLogins(now);
  if (conns_.empty() && !checkQueued_ && marks_.live() == 0 && now >= nextCheck_) {
    checkQueued_ = true;
    nextCheck_ = now + kCheckEvery;
    queue_.push(JobKind::Check, "", fmt::format("{}list", wire::kPluginPrefix), "");
  }
}

// A frame that has begun must complete in time; a client that is not read
// cannot complete it, and its clock waits. Looked at once a tick, not on
// every turn of a busy loop.
void Server::checkFrames(Clock::time_point now) {
  if (now < nextFrameCheck_) return;
  nextFrameCheck_ = now + kTick;
  for (auto& [id, c] : conns_) {
    if (paused(c)) c.holdDeadline();
    const auto since = c.partialSince();
    if (!c.gone() && since && now - *since > deadlines_.frameLimit)
      c.leave(fmt::format("sent part of a frame and not the rest within {}", describeDeadline(deadlines_.frameLimit)));
  }
}

// A server whose directory is gone (a logout's clean-up of the runtime
// directory), or was made anew by someone else, can be neither reached nor
// locked: it ends, without the lock.
void Server::checkDirectory(Clock::time_point now) {
  if (now < nextDirCheck_) return;
  nextDirCheck_ = now + deadlines_.dirCheckEvery;
  struct stat st {};
  if (::lstat(dir_.path().c_str(), &st) == 0) {
    if (std::pair{st.st_dev, st.st_ino} == dirID_) return;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return;
  }
  dirGone_ = true;
  end(fmt::format("the server's directory {} was removed", dir_.path()), 1);
}

void Server::trimSoon() { trimWanted_ = true; }

void Server::takeSignal() {
  signalfd_siginfo si{};
  if (::read(signals_.get(), &si, sizeof si) != sizeof si) return;
  end(fmt::format("the server was stopped (signal: {})", signalName(static_cast<int>(si.ssi_signo))), 0);
}

void Server::end(std::string reason, int status) {
  if (ending_) return;
  log_.info("server ending", {{"reason", reason}});
  ending_ = Ending{std::move(reason), status};
}

// Ends when nobody can be about to connect: under the lock, with every
// connection that came meanwhile accepted. Otherwise the server goes on
// and asks again later.
void Server::tryEnd() {
  auto lock = ServerLock::tryTake(dir_);
  if (!lock || !*lock) return;
  acceptAll();
  if (!conns_.empty()) return;
  lock_ = std::move(*lock);
  end("the last session ended and no client is attached", 0);
}

int Server::finish(const Ending& ending) {
  // Clients that start a server wait for the lock: none starts before
  // this one is gone, and none connects to it meanwhile.
  if (!lock_ && !dirGone_) {
    if (auto l = ServerLock::take(dir_, kEndLock)) lock_ = std::move(*l);
  }
  if (dirGone_) listener_.abandon();
  listener_.close();
  pluginapi::Event ev;
  ev.Event = std::string(wire::kEndingEvent);
  ev.Data = json::Raw{json::encode(wire::EndingData{ending.reason})};
  const std::string notice = json::encode(ev);
  for (auto& [id, c] : conns_)
    if (!c.gone()) send(c, notice);
  flushAll();
  if (!pluginGone_) {
    queue_.settle(Clock::now() + kEndSettle);
    auto st = plugin_.stop();
    log_.info("plugin stopped", {{"status", st ? st->text() : st.error().text()}});
  }
  log_.info("server ended", {{"status", std::to_string(ending.status)}});
  // A client sees the end of its connection only now, once the plugin
  // has flushed its history. Hanging up on the tabs ends any call one
  // still waits in, so the consoles' threads end and can be waited for.
  conns_.clear();
  consoles_.clear();
  return ending.status;
}

void Server::flushAll() {
  const auto until = Clock::now() + kEndFlush;
  for (;;) {
    std::vector<pollfd> fds;
    for (auto& [id, c] : conns_)
      if (!c.gone() && c.wantsWrite()) fds.push_back({c.fd(), POLLOUT, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (fds.empty() || left.count() <= 0) return;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) return;
    for (auto& [id, c] : conns_)
      if (!c.gone() && c.wantsWrite()) c.flush();
  }
}

}  // namespace devhost
