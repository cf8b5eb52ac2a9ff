// links: tirn_host
//
// The host side against a fake plugin. The fake is this very executable:
// started with TIRN_FAKE_PLUGIN=<mode> in its environment, main() plays a
// plugin instead of running the tests, so the host really execs a binary,
// hands it an environment and a socket, and talks frames with it.
#include "host/host_dirs.h"
#include "host/plugin.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "pluginapi/envelope.h"
#include "pluginapi/frame.h"

namespace {

// ------------------------------------------------------------ the fake

struct HelloParams {
  std::string PluginID;
  std::string Sock;
  std::vector<std::string> EnvKeys;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("plugin_id", &HelloParams::PluginID), json::field("sock", &HelloParams::Sock),
                      json::field("env_keys", &HelloParams::EnvKeys)};
  }
};

struct HelloResult {
  bool OK = false;
  std::string Protocol;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("ok", &HelloResult::OK), json::field("protocol", &HelloResult::Protocol)};
  }
};

[[noreturn]] void fail(std::string_view what) {
  std::string line = "fake: " + std::string(what) + "\n";
  ssize_t ignored = write(2, line.data(), line.size());
  (void)ignored;
  _exit(1);
}

std::string envOr(const char* key, const char* dflt) {
  const char* v = getenv(key);
  return v ? v : dflt;
}

int dial() {
  std::string path = envOr("TIRN_PLUGIN_SOCK", "");
  if (path.empty()) fail("no TIRN_PLUGIN_SOCK");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect: " + base::errnoText(errno));
  return fd;
}

pluginapi::Request sendHello(pluginapi::Writer& w) {
  HelloParams params{envOr("TIRN_PLUGIN_ID", "fake"), envOr("TIRN_PLUGIN_SOCK", ""), {}};
  for (char** e = environ; *e; ++e) params.EnvKeys.emplace_back(std::string_view(*e).substr(0, std::strcspn(*e, "=")));
  pluginapi::Request hello{"request", "0123456789abcdef", "r-01234567", "tirn.hello", json::Raw{json::encode(params)},
                           0};
  if (!pluginapi::WriteJSON(w, hello)) fail("write hello");
  return hello;
}

void helloAndCheck(pluginapi::Reader& r, pluginapi::Writer& w) {
  pluginapi::Request hello = sendHello(w);
  auto payload = pluginapi::ReadFrame(r, pluginapi::MaxFrameBytes);
  if (!payload) fail("read hello answer: " + payload.error().text());
  auto env = pluginapi::DecodeFrame(*payload);
  if (!env) fail(env.error().text());
  const auto* resp = pluginapi::asResponse(*env);
  if (!resp) fail("hello answered with " + std::string(pluginapi::envelopeTypeName(*env)));
  HelloResult res;
  if (resp->ID != hello.ID || resp->Error || !json::decode(resp->Result.text, res) || !res.OK ||
      res.Protocol != "tirn.plugin.v1")
    fail("bad hello answer " + *payload);
}

pluginapi::Response answer(const pluginapi::Request& req, bool& stop) {
  pluginapi::Response resp;
  resp.ID = req.ID;
  resp.ReqID = req.ReqID;
  if (req.Method == "tirn.shutdown") {
    resp.Result = json::Raw{R"({"ok":true})"};
    stop = true;
  } else if (req.Method == "echo") {
    resp.Result = req.Params.empty() ? json::Raw{"null"} : req.Params;
  } else if (req.Method == "die") {
    fail("dying on request");
  } else {
    resp.Error = pluginapi::Error{"E_NOTFOUND", "未知方法: " + req.Method, {}};
  }
  return resp;
}

// Modes: "serve" (hello, then answer until shutdown or the end of the
// stream), "gated" (the same, once the gate file exists), "exit-early"
// (complain and exit 3 before dialing), "silent" (connect, say nothing,
// leave at the end of the stream), "stubborn" (hello, then ignore
// everything, even the end of the stream), "hello-and-go" (send the hello
// and exit at once).
int fakePlugin(std::string_view mode) {
  if (mode == "exit-early") {
    fputs("config broken\n", stderr);
    return 3;
  }
  if (mode == "gated") {
    // Dials only once the file TIRN_FAKE_GATE names exists, so that the
    // test decides who dials first.
    const std::string gate = envOr("TIRN_FAKE_GATE", "");
    while (!std::filesystem::exists(gate)) usleep(1000);
  }
  int fd = dial();
  pluginapi::FdReader r(fd);
  pluginapi::FdWriter w(fd);
  if (mode == "silent") {
    char c;
    while (read(fd, &c, 1) > 0) {
    }
    return 0;
  }
  if (mode == "hello-and-go") {
    sendHello(w);
    return 0;
  }
  helloAndCheck(r, w);
  for (;;) {
    auto payload = pluginapi::ReadFrame(r, pluginapi::MaxFrameBytes);
    if (!payload) {
      if (mode == "stubborn") pause();
      if (payload.error().is(base::ErrEOF)) return 0;
      fail(payload.error().text());
    }
    if (mode == "stubborn") continue;
    auto env = pluginapi::DecodeFrame(*payload);
    if (!env) fail(env.error().text());
    const auto* req = pluginapi::asRequest(*env);
    if (!req) continue;
    bool stop = false;
    if (!pluginapi::WriteJSON(w, answer(*req, stop))) fail("write response");
    if (stop) return 0;
  }
}

// ------------------------------------------------------------ the tests

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

host::Plugin startFake(std::string_view mode, std::vector<std::string> extraEnv = {}) {
  std::vector<std::string> env{"TIRN_FAKE_PLUGIN=" + std::string(mode)};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  auto p = host::Plugin::start(selfPath(), env);
  EXPECT_TRUE(p) << p.error().text();
  if (!p) std::abort();
  return std::move(*p);
}

TEST(Plugin, HandshakeCallsAndShutdown) {
  auto p = startFake("serve", {"TIRN_PLUGIN_ID=term2", "OTHER=x"});

  struct stat st {};
  ASSERT_EQ(stat(p.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto hello = p.handshake();
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(hello->Method, "tirn.hello");
  HelloParams params;
  ASSERT_TRUE(json::decode(hello->Params.text, params));
  EXPECT_EQ(params.PluginID, "term2");
  EXPECT_EQ(params.Sock, p.socketPath());
  // Exactly the given environment, plus the socket.
  std::sort(params.EnvKeys.begin(), params.EnvKeys.end());
  EXPECT_EQ(params.EnvKeys,
            (std::vector<std::string>{"OTHER", "TIRN_FAKE_PLUGIN", "TIRN_PLUGIN_ID", "TIRN_PLUGIN_SOCK"}));

  auto echo = p.call("echo", R"({"a":[1, 2]})");
  ASSERT_TRUE(echo) << echo.error().text();
  EXPECT_EQ(echo->Result.text, R"({"a":[1, 2]})");
  EXPECT_EQ(echo->ID, "h-1");
  EXPECT_EQ(echo->ReqID, "r-1");

  // A frame the plugin ignores, sent as raw bytes, changes nothing.
  ASSERT_TRUE(p.sendBytes(std::string("\0\0\0\x16", 4) + R"({"type":"ping","ts":1})"));

  auto unknown = p.call("nope");
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_EQ(unknown->ID, "h-2");
  EXPECT_EQ(pluginapi::errorText(unknown->Error), "E_NOTFOUND: 未知方法: nope");

  auto status = p.stop();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->text(), "exit status 0");
  EXPECT_EQ(p.stderrText(), "");
  EXPECT_FALSE(p.connected());
}

TEST(Plugin, ClosingTheConnectionEndsAWellBehavedPlugin) {
  auto p = startFake("serve");
  ASSERT_TRUE(p.handshake());
  auto status = p.stop(host::StopMode::Close);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, (host::ExitStatus{0, 0}));
}

TEST(Plugin, AnyFrameCanAnswerTheHello) {
  auto p = startFake("serve");
  auto hello = p.readHello();
  ASSERT_TRUE(hello) << hello.error().text();
  ASSERT_TRUE(p.send(pluginapi::Pong{}));
  auto status = p.waitExit(p.timeout());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(p.stderrText(), "fake: hello answered with pluginapi.Pong\n");
}

TEST(Plugin, DyingPluginIsReportedWithStatusAndStderr) {
  {
    auto p = startFake("exit-early");
    auto hello = p.readHello();
    ASSERT_FALSE(hello);
    EXPECT_EQ(hello.error().text(), R"(plugin exited before connecting: exit status 3; stderr: "config broken\n")");
  }
  {
    auto p = startFake("serve");
    ASSERT_TRUE(p.handshake());
    auto resp = p.call("die");
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().is(base::ErrEOF));
    EXPECT_EQ(resp.error().text(), R"(EOF: plugin exited: exit status 1; stderr: "fake: dying on request\n")");
  }
  {
    // Gone before the host accepted, yet it had connected and spoken: what
    // it said is still there to read.
    auto p = startFake("hello-and-go");
    ASSERT_TRUE(p.waitExit(p.timeout()));
    auto hello = p.readHello();
    ASSERT_TRUE(hello) << hello.error().text();
    auto next = p.readFrame();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), R"(EOF: plugin exited: exit status 0; stderr: "")");
  }
}

TEST(Plugin, WaitsAreBounded) {
  {
    // Connected but silent: the hello never comes.
    auto p = startFake("silent");
    p.setTimeout(std::chrono::milliseconds(50));
    auto hello = p.readHello();
    ASSERT_FALSE(hello);
    EXPECT_TRUE(hello.error().is(pluginapi::ErrIOTimeout)) << hello.error().text();
    EXPECT_TRUE(hello.error().is(pluginapi::ErrTruncatedFrame));
    auto status = p.stop();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->code, 0);
  }
  {
    // Ignores the shutdown and the closed connection: killed after the bound.
    auto p = startFake("stubborn");
    ASSERT_TRUE(p.handshake());
    p.setTimeout(std::chrono::milliseconds(50));
    auto status = p.stop();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->text(), "signal: killed");
  }
}

// A connection to the socket, as any process of the user could make it.
base::UniqueFd dialAs(const std::string& path) {
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

// The host's log lines, in a file.
struct LogFile {
  std::string path = std::filesystem::temp_directory_path() / ("tirn-host-log-" + std::to_string(getpid()));
  base::UniqueFd fd{open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  ~LogFile() { unlink(path.c_str()); }
  std::string text() const {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// Another process of the same user that dials first is refused, and the
// plugin that dials next is taken; then nobody else can dial at all.
TEST(Plugin, OnlyThePluginItStartedIsAccepted) {
  LogFile log;
  const std::string gate = std::filesystem::temp_directory_path() / ("tirn-host-gate-" + std::to_string(getpid()));
  host::StartOptions o;
  o.binary = selfPath();
  o.env = {"TIRN_FAKE_PLUGIN=gated", "TIRN_FAKE_GATE=" + gate};
  o.log = base::Logger(base::Level::Warn, log.fd.get());
  auto p = host::Plugin::start(std::move(o));
  ASSERT_TRUE(p) << p.error().text();
  base::UniqueFd impostor = dialAs(p->socketPath());
  ASSERT_TRUE(impostor);
  std::ofstream(gate).put('x');
  auto hello = p->handshake();
  std::filesystem::remove(gate);
  ASSERT_TRUE(hello) << hello.error().text();

  char c;
  EXPECT_EQ(read(impostor.get(), &c, 1), 0) << "the impostor's connection is closed";
  EXPECT_THAT(log.text(),
              testing::HasSubstr("msg=\"refused a connection to the plugin socket that is not the plugin\" pid=" +
                                 std::to_string(getpid()) + " uid=" + std::to_string(geteuid()) +
                                 " plugin_pid=" + std::to_string(p->pid())));
  EXPECT_FALSE(std::filesystem::exists(p->socketPath()));
  EXPECT_FALSE(dialAs(p->socketPath()));
  auto echo = p->call("echo", "1");
  ASSERT_TRUE(echo) << echo.error().text();
  auto st = p->stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// A wrapper that forks: the plugin is the wrapper's child, which only the
// relaxed check accepts.
TEST(Plugin, AWrapperThatForksNeedsTheSameUserCheck) {
  for (const host::PeerCheck check : {host::PeerCheck::Child, host::PeerCheck::SameUser}) {
    SCOPED_TRACE(check == host::PeerCheck::Child ? "child" : "same user");
    LogFile log;
    host::StartOptions o;
    o.binary = "/bin/sh";
    o.args = {"-c", "\"$0\" & wait", selfPath()};
    o.env = {"TIRN_FAKE_PLUGIN=serve"};
    o.peer = check;
    o.log = base::Logger(base::Level::Warn, log.fd.get());
    auto p = host::Plugin::start(std::move(o));
    ASSERT_TRUE(p) << p.error().text();
    auto hello = p->handshake();
    if (check == host::PeerCheck::SameUser) {
      ASSERT_TRUE(hello) << hello.error().text();
      EXPECT_EQ(log.text(), "");
      auto st = p->stop();
      ASSERT_TRUE(st);
      EXPECT_EQ(st->code, 0);
      continue;
    }
    // The refused plugin gives up; the wrapper ends with it.
    ASSERT_FALSE(hello);
    EXPECT_THAT(hello.error().text(), testing::HasSubstr("plugin exited before connecting"));
    EXPECT_THAT(log.text(), testing::HasSubstr("that is not the plugin"));
  }
}

TEST(Plugin, FailedStartLeavesNothingBehind) {
  auto p = host::Plugin::start("/nonexistent/tirn-plugin", {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "fork/exec /nonexistent/tirn-plugin: no such file or directory");
  // Every child of the earlier tests has been reaped, and the failed one too.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  std::string dir;
  {
    auto running = startFake("stubborn");
    dir = running.dir();
    ASSERT_TRUE(running.handshake());
  }
  // The destructor killed and reaped the plugin and removed its directory.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// A host that dies without its destructor leaves its directory; the next
// start removes it, and only directories whose host is gone: a running
// host's, one without a lock file and another user's stay.
TEST(Plugin, TheNextStartRemovesWhatACrashedHostLeft) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t crashed = ::fork();
  ASSERT_GE(crashed, 0);
  if (crashed == 0) {
    auto p = host::Plugin::start(selfPath(), {"TIRN_FAKE_PLUGIN=serve"});
    if (p && p->handshake()) (void)!::write(fds[1], p->dir().data(), p->dir().size());
    ::_exit(0);  // no destructor: as a crash leaves it
  }
  ::close(fds[1]);
  char buf[256] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  ASSERT_EQ(::waitpid(crashed, nullptr, 0), crashed);
  ASSERT_GT(n, 0);
  // Left behind; a start of another test running beside this one may
  // sweep it before this one's does, so only its end is checked.
  const std::string left(buf, static_cast<size_t>(n));
  ASSERT_TRUE(left.contains("tirn-host-")) << left;

  auto running = startFake("serve");
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(running.dir()));

  auto parent = host::TempDir::create("tirn-sweep-");
  ASSERT_TRUE(parent);
  const std::string gone = parent->file("tirn-host-gone"), live = parent->file("tirn-host-live"),
                    unlocked = parent->file("tirn-host-nolock"), theirs = parent->file("tirn-host-theirs"),
                    other = parent->file("tirn-other");
  for (const auto& d : {gone, live, unlocked, theirs, other}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  (void)host::lockHostDir(gone);  // and let go at once
  auto held = host::lockHostDir(live);
  ASSERT_TRUE(held);
  (void)host::lockHostDir(other);
  (void)host::lockHostDir(theirs);
  const bool root = ::getuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(host::sweepStaleHostDirs(parent->path()), root ? 1u : 2u);
  EXPECT_FALSE(std::filesystem::exists(gone));
  for (const auto& d : {live, unlocked, other}) EXPECT_TRUE(std::filesystem::exists(d)) << d;
  EXPECT_EQ(std::filesystem::exists(theirs), root);
}

TEST(Process, ChildHoldsOnlyItsStandardDescriptors) {
  // A descriptor of the host without close-on-exec stays out of the child.
  const int stray = ::dup(2);
  host::SpawnOptions o;
  o.path = "/bin/sleep";
  o.args = {"600"};
  auto p = host::Process::spawn(o);
  ::close(stray);
  ASSERT_TRUE(p) << p.error().text();
  const auto descriptors = [pid = p->pid()] {
    std::vector<std::string> fds;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      fds.push_back(e.path().filename().string() + "=" + std::filesystem::read_symlink(e.path(), ec).string());
    std::sort(fds.begin(), fds.end());
    return fds;
  };
  // sleep opens its locale files for a moment as it starts; a descriptor it
  // was given would stay for good.
  const std::vector<std::string> want{"0=/dev/null", "1=/dev/null", "2=/dev/null"};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto fds = descriptors();
  while (fds != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fds = descriptors();
  }
  EXPECT_EQ(fds, want);
  p->kill();
  auto st = p->wait(std::chrono::seconds(10));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->text(), "signal: killed");
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* mode = getenv("TIRN_FAKE_PLUGIN")) return fakePlugin(mode);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
