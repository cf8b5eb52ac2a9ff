#include "host/plugin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/quote.h"
#include "host/host_dirs.h"

namespace host {

namespace {

constexpr std::string_view kStdoutFile = "stdout";
constexpr std::string_view kStderrFile = "stderr";

// How long a lost connection waits for the plugin's exit before the error
// is reported without it: the kernel closes the socket a moment before the
// process becomes reapable.
constexpr std::chrono::milliseconds kExitGrace{1000};

// The most of a plugin's standard error (its end, where the last words
// are) and of an undecodable payload quoted into an error message.
constexpr size_t kStderrQuote = 4096;
constexpr size_t kPayloadQuote = 256;

std::string_view tail(std::string_view s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

base::Result<base::UniqueFd> createCapture(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  return fd;
}

base::Error hostError(std::string text) { return base::Error::make(std::move(text)); }

}  // namespace

Plugin::Plugin(TempDir dir, base::UniqueFd dirLock, Listener listener, Process process, const StartOptions& opts)
    : dir_(std::move(dir)),
      dirLock_(std::move(dirLock)),
      listener_(std::move(listener)),
      process_(std::move(process)),
      timeout_(opts.timeout),
      peer_(opts.peer),
      log_(opts.log) {}

Plugin::~Plugin() = default;

Plugin& Plugin::operator=(Plugin&& o) noexcept {
  if (this != &o) {
    // Tear the old plugin down in the destructor's order before taking over.
    conn_.reset();
    process_ = std::move(o.process_);
    listener_ = std::move(o.listener_);
    dir_ = std::move(o.dir_);
    dirLock_ = std::move(o.dirLock_);
    conn_ = std::move(o.conn_);
    timeout_ = o.timeout_;
    peer_ = o.peer_;
    log_ = o.log_;
    seq_ = o.seq_;
  }
  return *this;
}

base::Result<Plugin> Plugin::start(std::string binary, std::vector<std::string> env) {
  StartOptions opts;
  opts.binary = std::move(binary);
  opts.env = std::move(env);
  return start(std::move(opts));
}

base::Result<Plugin> Plugin::start(StartOptions opts) {
  // What hosts that crashed left, before this one adds its own.
  (void)sweepStaleHostDirs();
  auto dir = TempDir::create(kHostDirPrefix);
  if (!dir) return base::fail(dir.error());
  auto lock = lockHostDir(dir->path());
  if (!lock) return base::fail(lock.error());
  auto listener = Listener::listen(dir->file("plugin.sock"));
  if (!listener) return base::fail(listener.error());
  auto out = createCapture(dir->file(kStdoutFile));
  if (!out) return base::fail(out.error());
  auto err = createCapture(dir->file(kStderrFile));
  if (!err) return base::fail(err.error());

  SpawnOptions spawn;
  spawn.path = std::move(opts.binary);
  spawn.args = std::move(opts.args);
  spawn.env = std::move(opts.env);
  if (opts.setSocketEnv) setEnv(spawn.env, "TIRN_PLUGIN_SOCK", listener->path());
  spawn.stdoutFd = out->get();
  spawn.stderrFd = err->get();
  auto proc = Process::spawn(spawn);
  if (!proc) return base::fail(proc.error());
  return Plugin(std::move(*dir), std::move(*lock), std::move(*listener), std::move(*proc), opts);
}

base::Status Plugin::accept() {
  if (conn_) return {};
  const auto until = deadline();
  for (;;) {
    // A connection already queued wins over an exit: a plugin may dial,
    // speak and die before the host gets round to accepting.
    auto c = listener_.acceptPending();
    if (!c) return base::fail(c.error());
    if (*c && isPlugin(*c)) {
      conn_ = std::move(*c);
      listener_.close();
      return {};
    }
    if (*c) continue;  // refused; look at the next one at once
    if (auto st = process_.poll())
      return base::fail(hostError(fmt::format("plugin exited before connecting: {}; stderr: {}", st->text(),
                                              base::quote(tail(stderrText(), kStderrQuote)))));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return base::fail(base::wrap(pluginapi::ErrIOTimeout,
                                   fmt::format("no connection from the plugin within {} ms", timeout_.count())));
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {process_.exitFd(), POLLIN, 0}};
    // Without a pidfd the exit is noticed between short slices instead.
    const int nfds = process_.exitFd() >= 0 ? 2 : 1;
    const int ms = nfds == 2 ? static_cast<int>(left.count()) : std::min<int>(static_cast<int>(left.count()), 10);
    if (::poll(fds, nfds, ms) < 0 && errno != EINTR) return base::fail(base::prefix("poll", base::Error::sys(errno)));
  }
}

bool Plugin::isPlugin(const base::UniqueFd& conn) const {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    log_.warn("refused a connection to the plugin socket", {{"err", base::errnoText(errno)}});
    return false;
  }
  const bool ok = peer_ == PeerCheck::Child ? peer.pid == process_.pid() : peer.uid == ::geteuid();
  if (!ok)
    log_.warn("refused a connection to the plugin socket that is not the plugin",
              {{"pid", std::to_string(peer.pid)},
               {"uid", std::to_string(peer.uid)},
               {"plugin_pid", std::to_string(process_.pid())},
               {"socket", listener_.path()}});
  return ok;
}

base::Result<pluginapi::Request> Plugin::readHello() {
  if (auto st = accept(); !st) return base::fail(st.error());
  auto env = readEnvelope();
  if (!env) return base::fail(env.error());
  const auto* req = pluginapi::asRequest(*env);
  if (!req)
    return base::fail(hostError(
        fmt::format("the plugin's first frame is a {}, not the hello request", pluginapi::envelopeTypeName(*env))));
  if (req->Method != "tirn.hello")
    return base::fail(
        hostError(fmt::format("the plugin's first request is {}, not tirn.hello", base::quote(req->Method))));
  return *req;
}

base::Status Plugin::answerHello(const pluginapi::Request& hello) {
  pluginapi::Response resp;
  resp.ID = hello.ID;
  resp.ReqID = hello.ReqID;
  resp.Result = json::Raw{fmt::format(R"({{"ok":true,"protocol":"{}"}})", pluginapi::kProtocol)};
  return send(resp);
}

base::Result<pluginapi::Request> Plugin::handshake() {
  auto hello = readHello();
  if (!hello) return hello;
  if (auto st = answerHello(*hello); !st) return base::fail(st.error());
  return hello;
}

pluginapi::Request Plugin::newRequest(std::string method, std::string paramsJson) {
  ++seq_;
  pluginapi::Request req;
  req.ID = fmt::format("h-{}", seq_);
  req.ReqID = fmt::format("r-{}", seq_);
  req.Method = std::move(method);
  req.Params = json::Raw{std::move(paramsJson)};
  return req;
}

base::Result<pluginapi::Response> Plugin::roundTrip(const pluginapi::Request& req) {
  if (auto st = send(req); !st) return base::fail(st.error());
  auto resp = readResponse();
  if (!resp) return resp;
  if (resp->ID != req.ID)
    return base::fail(
        hostError(fmt::format("response id {} does not match request {}", base::quote(resp->ID), base::quote(req.ID))));
  return resp;
}

base::Result<pluginapi::Response> Plugin::call(std::string method, std::string paramsJson) {
  return roundTrip(newRequest(std::move(method), std::move(paramsJson)));
}

base::Status Plugin::requireConnection() const {
  if (!conn_) return base::fail(hostError("no connection to the plugin"));
  return {};
}

base::Status Plugin::sendFrame(std::string_view payload) {
  if (auto st = requireConnection(); !st) return st;
  pluginapi::FdWriter w(conn_.get());
  w.setDeadline(deadline());
  if (auto st = pluginapi::WriteFrame(w, payload); !st) return base::fail(explain(st.error()));
  return {};
}

base::Status Plugin::sendBytes(std::string_view bytes) {
  if (auto st = requireConnection(); !st) return st;
  pluginapi::FdWriter w(conn_.get());
  w.setDeadline(deadline());
  auto res = w.write(bytes.data(), bytes.size());
  if (res.err) return base::fail(explain(res.err));
  return {};
}

base::Result<std::string> Plugin::readFrame() {
  if (auto st = requireConnection(); !st) return base::fail(st.error());
  pluginapi::FdReader r(conn_.get());
  r.setDeadline(deadline());
  auto got = pluginapi::ReadFrame(r, pluginapi::MaxFrameBytes);
  if (!got) return base::fail(explain(got.error()));
  return got;
}

base::Result<pluginapi::Envelope> Plugin::readEnvelope() {
  auto payload = readFrame();
  if (!payload) return base::fail(payload.error());
  auto env = pluginapi::DecodeFrame(*payload);
  if (!env)
    return base::fail(base::prefix(
        fmt::format("plugin sent {}", base::quote(std::string_view(*payload).substr(0, kPayloadQuote))), env.error()));
  return env;
}

base::Result<pluginapi::Response> Plugin::readResponse() {
  auto env = readEnvelope();
  if (!env) return base::fail(env.error());
  const auto* resp = pluginapi::asResponse(*env);
  if (!resp)
    return base::fail(
        hostError(fmt::format("expected a response, the plugin sent a {}", pluginapi::envelopeTypeName(*env))));
  return *resp;
}

void Plugin::closeConnection() { conn_.reset(); }

base::Result<ExitStatus> Plugin::waitExit(std::chrono::milliseconds timeout) { return process_.wait(timeout); }

base::Result<ExitStatus> Plugin::stop(StopMode mode) {
  if (conn_ && !process_.poll() && mode == StopMode::Shutdown) {
    // Whatever the answer, the plugin is going: the exit status tells how.
    (void)call("tirn.shutdown");
  }
  closeConnection();
  if (auto st = process_.wait(timeout_)) return st;
  process_.kill();
  return process_.wait(timeout_);
}

std::string Plugin::stderrText() const { return base::readFile(dir_.file(kStderrFile)).value_or(""); }

std::string Plugin::stdoutText() const { return base::readFile(dir_.file(kStdoutFile)).value_or(""); }

base::Error Plugin::explain(base::Error err) {
  std::optional<ExitStatus> st = process_.poll();
  // A time-out says the plugin is alive but silent; anything else on the
  // connection usually means it is going away.
  if (!st && !err.is(pluginapi::ErrIOTimeout)) {
    if (auto w = process_.wait(kExitGrace)) st = *w;
  }
  if (!st) return err;
  return base::wrap(
      err, fmt::format("plugin exited: {}; stderr: {}", st->text(), base::quote(tail(stderrText(), kStderrQuote))));
}

}  // namespace host
