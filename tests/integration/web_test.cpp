// links: tirn_host tirn_devhost_common tirn_test_support OpenSSL::SSL
// tirn-devhost web over its WebSocket, as a browser tab would use it but
// without a browser (tests/browser has those): handshakes that are refused
// for their key, host, origin or protocol; a URL that works once; faulty messages that close their own
// socket with a code and a reason and nothing else; a reconnect from a
// cursor that gets exactly the missed bytes; a cursor behind the replay
// window reported lost; and the end of a session. The console runs in the
// user's server: each tab is a client of that server, the console stops
// with the web command while the sessions stay, its address's faults come
// back to the command, and no key reaches the server's log. Then the
// bounds (a flood of idle connections, the descriptor limit, handshakes
// without a key, a churn of connections against tabs) and TLS.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "devhost/common/server_wire.h"
#include "host/process.h"
#include "host/tempdir.h"
#include "pluginapi/envelope.h"
#include "pluginapi/frame.h"
#include "support/build_paths.h"
#include "support/leftovers.h"
#include "support/test_helpers.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kDevhost = testsupport::binaryDir() + "/tirn-devhost";
constexpr int kReplayBytes = 4096;
// The output the server keeps of each session (TIRN_DEVHOST_BUFFER): a tab
// further behind has lost what went before.
constexpr int kKeptBytes = 65536;

using testsupport::readFile;

using testsupport::eventually;

// `tirn-devhost --state STATE` with the settings of every console's
// server, then `words`: a command that starts another console on that
// server repeats them, as a server in use keeps its own. Repeated log
// lines fold within 250 ms rather than a second: a test waits for the
// count.
std::vector<std::string> consoleArgs(const std::string& state, const std::vector<std::string>& words) {
  std::vector<std::string> args = {"--state", state,
                                   "--set",   "TIRN_TERMINAL_SHELL=/bin/sh",
                                   "--set",   "TIRN_TERMINAL_REPLAY_BYTES=" + std::to_string(kReplayBytes),
                                   "--set",   "TIRN_DEVHOST_BUFFER=" + std::to_string(kKeptBytes),
                                   "--set",   "TIRN_DEVHOST_TEST_LOG_FOLD_MS=250"};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

struct Ran {
  int status = -1;  // 128 + the signal for one that killed it
  std::string out;
  std::string err;
};

// Reads `fd` into `buf` until it holds a line feed, the end, or `limit`;
// where that line feed is, or npos.
size_t readUntilLine(int fd, std::string& buf, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!buf.contains('\n') && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf.find('\n');
}

// The console: started with a private state directory, a private server
// (its own XDG_RUNTIME_DIR), a home of its own and /bin/sh, its URL read from the first line of
// its standard output.
class Console {
 public:
  static std::optional<Console> start(const host::TempDir& dir, const std::vector<std::string>& webArgs = {}) {
    const std::string runDir = dir.file("run"), home = dir.file("home");
    for (const std::string& d : {runDir, home})
      if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    host::SpawnOptions o;
    o.path = kDevhost;
    std::vector<std::string> web = {"web"};
    web.insert(web.end(), webArgs.begin(), webArgs.end());
    o.args = consoleArgs(dir.file("state"), web);
    o.env = host::currentEnviron();
    host::setEnv(o.env, "XDG_RUNTIME_DIR", runDir);
    // The login shells' home: the user's dot files stay out of the tests.
    host::setEnv(o.env, "HOME", home);
    o.stdoutFd = writeEnd.get();
    o.newSession = true;
    base::UniqueFd err(::open(dir.file("web.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    o.stderrFd = err.get();
    auto p = host::Process::spawn(o);
    if (!p) return std::nullopt;
    writeEnd.reset();
    std::string line;
    const size_t nl = readUntilLine(readEnd.get(), line, 20s);
    if (nl == std::string::npos) return std::nullopt;
    Console c(std::move(*p), o.env, dir.path());
    c.url = line.substr(0, nl);
    const auto colon = c.url.rfind(':');
    c.port = static_cast<uint16_t>(std::stoi(c.url.substr(colon + 1)));
    c.token = c.url.substr(c.url.find('#') + 1);
    return c;
  }

  // Asks it to end, as Ctrl-C does, and stops its server, which keeps the
  // sessions.
  void stop() {
    (void)end();
    (void)devhost({"kill-server"});  // a server already gone is fine too
  }

  // Ends the web command as Ctrl-C does; its exit status.
  int end() {
    ::kill(proc_.pid(), SIGTERM);
    auto st = proc_.wait(20s);
    if (!st) return -1;
    return st->exited() ? st->code : 128 + st->signal;
  }

  // tirn-devhost `args` with the console's server, to its end.
  Ran devhost(const std::vector<std::string>& args) const {
    static int seq = 0;
    const std::string out = file("out." + std::to_string(++seq)), err = file("err." + std::to_string(seq));
    base::UniqueFd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::UniqueFd errFd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    host::SpawnOptions o;
    o.path = kDevhost;
    o.args = args;
    o.env = env_;
    o.stdoutFd = outFd.get();
    o.stderrFd = errFd.get();
    o.newSession = true;
    Ran r;
    auto p = host::Process::spawn(o);
    if (!p) return r;
    auto st = p->wait(60s);
    if (!st) return r;
    r.status = st->exited() ? st->code : 128 + st->signal;
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
  }

  std::string serverSocket() const { return file("run") + "/tirn-devhost/server.sock"; }
  std::string serverLog() const { return readFile(file("state") + "/server.log"); }

  std::string url;
  std::string token;
  uint16_t port = 0;

 private:
  Console(host::Process p, std::vector<std::string> env, std::string dir)
      : proc_(std::move(p)), env_(std::move(env)), dir_(std::move(dir)) {}
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  host::Process proc_;
  std::vector<std::string> env_;  // the console's, naming its server
  std::string dir_;               // the test's directory
};

// A connection to the server of its own, for the server's methods.
class ServerConn {
 public:
  explicit ServerConn(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return;
    path.copy(a.sun_path, path.size());
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_.reset();
  }
  // The answer to `method`; an E_TEST error when none comes.
  pluginapi::Response call(const std::string& method, const std::string& params = "") {
    pluginapi::Request req;
    req.ID = std::to_string(++seq_);
    req.Method = method;
    req.Params = json::Raw{params};
    pluginapi::FdWriter w(fd_.get());
    if (fd_ && pluginapi::WriteJSON(w, req)) {
      pluginapi::FdReader r(fd_.get());
      r.setDeadline(std::chrono::steady_clock::now() + 20s);
      for (;;) {
        auto payload = pluginapi::ReadFrame(r, pluginapi::MaxFrameBytes);
        if (!payload) break;
        auto env = pluginapi::DecodeFrame(*payload);
        if (!env) break;
        if (const auto* resp = pluginapi::asResponse(*env); resp && resp->ID == req.ID) return *resp;
      }
    }
    pluginapi::Response none;
    none.Error = pluginapi::Error{"E_TEST", "no answer to " + method, {}};
    return none;
  }

 private:
  base::UniqueFd fd_;
  int seq_ = 0;
};

struct Message {
  beast::error_code ec;  // websocket::error::closed once the console closed
  bool binary = false;
  std::string data;
};

// One tab's socket, with every wait bounded.
class Tab {
 public:
  explicit Tab(uint16_t port) : port_(port) {}

  beast::error_code open(const std::string& target, const std::string& host, const std::string& origin,
                         const std::string& protocols) {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    if (ec) return ec;
    ws_.set_option(websocket::stream_base::decorator([origin, protocols](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
      if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
    }));
    ws_.handshake(res_, host, target, ec);
    return ec;
  }
  // The console's page as it opens its socket, offering `key`: a link
  // key with "tirn.link.", a secret with "tirn.secret.".
  beast::error_code open(const std::string& key) {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    return open("/ws", host, "http://" + host, "tirn.console, " + key);
  }
  // The protocol the answer selected.
  std::string selected() const { return std::string(res_[http::field::sec_websocket_protocol]); }

  void sendText(const std::string& text) {
    ws_.text(true);
    beast::error_code ec;
    ws_.write(asio::buffer(text), ec);
  }
  void sendBinary(const std::string& bytes) {
    ws_.binary(true);
    beast::error_code ec;
    ws_.write(asio::buffer(bytes), ec);
  }
  void type(const std::string& text) { sendText(json::encode(InputMessage{"input", text})); }

  Message next(std::chrono::milliseconds limit = 10s) {
    beast::flat_buffer buf;
    Message m;
    bool done = false;
    ws_.async_read(buf, [&](beast::error_code ec, size_t) {
      done = true;
      m.ec = ec;
    });
    io_.restart();
    io_.run_for(limit);
    if (!done) {
      ws_.next_layer().close();
      io_.restart();
      io_.run();
      m.ec = beast::error::timeout;
      return m;
    }
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }
  websocket::close_reason closeReason() const { return ws_.reason(); }

  // Reads until the output holds `want`, collecting it and the text
  // messages; false on a close, a break in the stream or the time limit.
  bool collectUntil(const std::string& want, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!output.contains(want)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      Message m = next(left);
      if (m.ec) return false;
      if (!m.binary) {
        texts.push_back(m.data);
        continue;
      }
      uint64_t pos = 0;
      for (int i = 0; i < 8; ++i) pos = pos << 8 | static_cast<unsigned char>(m.data[static_cast<size_t>(i)]);
      if (!start) start = pos;
      if (pos != *start + output.size()) {
        ADD_FAILURE() << "output at " << pos << " after " << *start + output.size();
        return false;
      }
      output += m.data.substr(8);
    }
    return true;
  }

  // Reads until a text message of `type` comes (output is collected on
  // the way); empty on a close or the time limit.
  std::string textOf(const std::string& type, std::chrono::milliseconds limit = 10s) {
    const std::string tag = R"("type":")" + type + R"(")";
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      Message m = next(left);
      if (m.ec) return "";
      if (m.binary) {
        output += m.data.substr(8);
        continue;
      }
      texts.push_back(m.data);
      if (m.data.contains(tag)) return m.data;
    }
  }

  void close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

  std::optional<uint64_t> start;  // stream position of output's first byte
  std::string output;
  std::vector<std::string> texts;

 private:
  struct InputMessage {
    std::string Type;
    std::string Data;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("type", &InputMessage::Type), json::field("data", &InputMessage::Data)};
    }
  };

  uint16_t port_;
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  websocket::response_type res_;
};

struct Answer {
  unsigned status = 0;
  bool keepAlive = false;
  std::string server;  // the Server header
};

// The answer to a request sent by hand (Beast's client keeps no answer
// that declines a handshake): a WebSocket handshake unless `upgrade` is
// false; Host headers as `hosts` lists them (none, one or two).
Answer ask(uint16_t port, const std::string& target, const std::vector<std::string>& hosts, const std::string& origin,
           const std::string& protocols, bool upgrade = true) {
  asio::io_context io;
  tcp::socket sock(io);
  beast::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  http::request<http::empty_body> req(http::verb::get, target, 11);
  for (const auto& h : hosts) req.insert(http::field::host, h);
  if (upgrade) {
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "upgrade");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
  }
  if (!origin.empty()) req.set(http::field::origin, origin);
  if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
  http::write(sock, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res, ec);
  if (ec) return {};
  return {res.result_int(), res.keep_alive(), std::string(res[http::field::server])};
}

struct Attached {
  std::string Type;
  std::string Session;
  uint64_t Cursor = 0;
  uint64_t Bytes = 0;
  json::Base64 Data;  // a redraw's bytes
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &Attached::Type), json::field("session", &Attached::Session),
                      json::field("cursor", &Attached::Cursor), json::field("bytes", &Attached::Bytes),
                      json::field("data", &Attached::Data)};
  }
};

std::string reasonText(const websocket::close_reason& r) { return std::string(r.reason.data(), r.reason.size()); }

Attached decodeText(const std::string& text) {
  Attached a;
  EXPECT_TRUE(json::decode(text, a)) << text;
  return a;
}

class WebConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = host::TempDir::create("tirn-web-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    // Whatever becomes of the start: the server it may have started ends
    // with the test.
    scope_.emplace(kDevhost, dir_->path(), dir_->file("run"));
    console_ = Console::start(*dir_);
    ASSERT_TRUE(console_) << "tirn-devhost web printed no URL";
    secret_ = exchange(console_->token);
    ASSERT_FALSE(secret_.empty());
  }

  // Spends a link key for a tab's secret, as the page does at its first
  // load; empty when refused.
  std::string exchange(const std::string& link) {
    Tab tab(console_->port);
    if (tab.open("tirn.link." + link)) return "";
    EXPECT_EQ(tab.selected(), "tirn.console");
    Message m = tab.next();
    Secret s;
    if (m.ec || !json::decode(m.data, s) || s.Type != "secret") return "";
    tab.close();
    return s.Value;
  }
  std::string secretKey() const { return "tirn.secret." + secret_; }
  void TearDown() override {
    if (console_) console_->stop();
    if (scope_) scope_->end();  // and what a failed start left
    if (!console_) return;
    // The console runs in the server, whose standard error is its log: a
    // sanitizer's report lands there, not in the test's output.
    const std::string log = console_->serverLog();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
  }

  // A tab on a new session, attached; its id in `session`.
  std::unique_ptr<Tab> newSession(std::string& session) {
    auto tab = std::make_unique<Tab>(console_->port);
    EXPECT_FALSE(tab->open(secretKey()));
    tab->sendText(R"({"type":"hello","cols":100,"rows":30})");
    Message m = tab->next();
    EXPECT_FALSE(m.ec) << m.ec.message();
    const Attached a = decodeText(m.data);
    EXPECT_EQ(a.Type, "attached") << m.data;
    EXPECT_EQ(a.Cursor, 0u);
    session = a.Session;
    return tab;
  }

  // A tab that says `hello`; the first message must be "attached".
  std::unique_ptr<Tab> attach(const std::string& hello, Attached* first = nullptr) {
    auto tab = std::make_unique<Tab>(console_->port);
    EXPECT_FALSE(tab->open(secretKey()));
    tab->sendText(hello);
    Message m = tab->next();
    EXPECT_FALSE(m.ec) << m.ec.message();
    const Attached a = decodeText(m.data);
    EXPECT_EQ(a.Type, "attached") << m.data;
    if (first) *first = a;
    return tab;
  }

  struct Secret {
    std::string Type;
    std::string Value;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("type", &Secret::Type), json::field("secret", &Secret::Value)};
    }
  };

  std::optional<host::TempDir> dir_;
  std::optional<testsupport::DevhostScope> scope_;  // after dir_: it ends what runs first
  std::optional<Console> console_;
  std::string secret_;  // a tab secret, from the printed link
};

// Refusals before any key is looked at: the Host (exactly one, naming
// this console), the Origin and the console's protocol; each ends its
// connection. The page and its files need no key.
TEST_F(WebConsoleTest, HandshakesForAnotherHostOriginOrPageAreRefused) {
  const std::string host = "127.0.0.1:" + std::to_string(console_->port);
  const std::string origin = "http://" + host, page = "tirn.console, " + secretKey();
  const struct {
    std::string target;
    std::vector<std::string> hosts;
    std::string origin, protocols;
    unsigned status;
  } cases[] = {
      {"/ws", {host}, origin, page, 101},
      {"/ws", {host}, origin, "tirn.console", 101},  // and then 4401
      {"/ws",
       {"localhost:" + std::to_string(console_->port)},
       "http://localhost:" + std::to_string(console_->port),
       page,
       101},
      {"/ws", {host}, "http://evil.example", page, 403},
      {"/ws", {host}, "", page, 403},
      {"/ws",
       {"evil.example:" + std::to_string(console_->port)},
       "http://evil.example:" + std::to_string(console_->port),
       page,
       403},
      {"/ws", {host}, origin, secretKey(), 403},
      {"/ws", {host}, origin, "", 403},
      {"/ws", {host, host}, origin, page, 400},
      {"/ws", {}, origin, page, 400},
      {"/other", {host}, origin, page, 404},
  };
  for (const auto& c : cases) {
    const Answer a = ask(console_->port, c.target, c.hosts, c.origin, c.protocols);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.hosts.size() << " " << c.origin << " " << c.protocols;
    // The library's name and version are nobody's business.
    EXPECT_TRUE(a.server.empty() || a.server == "tirn-devhost") << a.server;
    if (c.status != 101) {
      EXPECT_FALSE(a.keepAlive) << c.status;
    }
  }
  // Files: no key, and one Host of ours.
  EXPECT_EQ(ask(console_->port, "/", {host}, "", "", false).status, 200u);
  EXPECT_TRUE(ask(console_->port, "/console.js", {host}, "", "", false).keepAlive);
  for (const auto& hosts : std::vector<std::vector<std::string>>{{host, host}, {}, {"evil.example"}}) {
    const Answer a = ask(console_->port, "/", hosts, "", "", false);
    EXPECT_EQ(a.status, hosts.size() == 1 ? 403u : 400u);
    EXPECT_FALSE(a.keepAlive);
  }
}

// The printed URL works once: its key is spent for the tab's secret,
// which stays good for the tab's reloads and reconnects. A used key, a
// wrong one or none gets the socket closed with 4401 and a reason, which
// the page can show. Another tab's URL comes from a tab ("link") or from
// web --link, and works once too.
TEST_F(WebConsoleTest, AUsedURLIsRefusedAndAFreshOneWorksOnce) {
  auto refused = [&](const std::string& key) {
    Tab tab(console_->port);
    if (tab.open(key)) return false;
    Message m;
    do m = tab.next();
    while (!m.ec);
    return tab.closeReason().code == 4401 && reasonText(tab.closeReason()).contains("new URL");
  };
  EXPECT_TRUE(refused("tirn.link." + console_->token));
  EXPECT_TRUE(refused("tirn.link." + std::string(32, '0')));
  EXPECT_TRUE(refused("tirn.secret." + console_->token));
  EXPECT_TRUE(refused("tirn.secret." + secret_.substr(1)));
  EXPECT_TRUE(refused("x"));
  std::string session;
  auto tab = newSession(session);
  auto again = newSession(session);  // the secret, twice

  tab->sendText(R"({"type":"link"})");
  const std::string link = tab->textOf("link");
  const size_t hash = link.find("/#");
  ASSERT_NE(hash, std::string::npos) << link;
  EXPECT_TRUE(link.contains(R"("url":"http://127.0.0.1:)" + std::to_string(console_->port))) << link;
  const std::string key = link.substr(hash + 2, 32);
  EXPECT_FALSE(exchange(key).empty());
  EXPECT_TRUE(refused("tirn.link." + key));

  const Ran fresh = console_->devhost({"web", "--link"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  const std::string prefix = "http://127.0.0.1:" + std::to_string(console_->port) + "/#";
  ASSERT_TRUE(fresh.out.starts_with(prefix)) << fresh.out;
  ASSERT_EQ(fresh.out.size(), prefix.size() + 33) << fresh.out;
  const std::string printed = fresh.out.substr(prefix.size(), 32);
  EXPECT_FALSE(exchange(printed).empty());
  EXPECT_TRUE(refused("tirn.link." + printed));
  // Keys reach no log line.
  const std::string log = console_->serverLog();
  for (const auto& k : {console_->token, secret_, key, printed}) EXPECT_EQ(log.find(k), std::string::npos);
}

TEST_F(WebConsoleTest, FaultyMessagesCloseTheirOwnSocketWithAReasonAndNothingElse) {
  std::string session;
  auto steady = newSession(session);
  const struct {
    std::string first;  // a hello, or empty
    std::string text;   // sent as text, unless binary
    bool binary;
    uint16_t code;
    std::string reason;
  } cases[] = {
      {"", "not json", false, 1008, "malformed message: "},
      {"", R"({"type":"input","data":"ls\r"})", false, 1008, "the first message must be a hello"},
      {"", R"({"type":"resize","cols":0,"rows":24})", false, 1008, "resize: cols and rows must be 1 to 1000"},
      {"", R"({"type":"hello","session":"t-0000000000000000"})", false, 4404, "no such session: t-0000000000000000"},
      {"", "\x01\x02", true, 1003, "binary messages are not accepted"},
      {"", std::string((1 << 20) + 1, ' '), false, 1009, "message over 1048576 bytes"},
      {R"({"type":"hello","session":")" + session + R"("})", R"({"type":"hello"})", false, 1008, "hello twice"},
      {R"({"type":"hello","session":")" + session + R"("})", R"({"type":"input"})", false, 1008,
       "input needs either data or binary"},
  };
  for (const auto& c : cases) {
    Tab tab(console_->port);
    ASSERT_FALSE(tab.open(secretKey()));
    if (!c.first.empty()) tab.sendText(c.first);
    if (c.binary) tab.sendBinary(c.text);
    else tab.sendText(c.text);
    Message m;
    do m = tab.next();
    while (!m.ec);
    EXPECT_EQ(m.ec, websocket::error::closed) << c.reason << ": " << m.ec.message();
    EXPECT_EQ(tab.closeReason().code, c.code) << c.reason;
    EXPECT_TRUE(reasonText(tab.closeReason()).starts_with(c.reason)) << tab.closeReason().reason;
  }
  // The tab that behaved is still served.
  steady->type("echo st''ill-here\r");
  EXPECT_TRUE(steady->collectUntil("still-here")) << steady->output;
}

TEST_F(WebConsoleTest, AReconnectFromTheCursorGetsExactlyWhatWasMissed) {
  std::string session;
  auto first = newSession(session);
  first->type("echo o''ne\r");
  ASSERT_TRUE(first->collectUntil("one\r\n")) << first->output;
  // Output that comes while no tab is there: the shell waits at a gate
  // (a named pipe) that opens once the tab has gone.
  const std::string gate = dir_->file("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  first->type("read _ < " + gate + "; echo tw''o\r");
  ASSERT_TRUE(first->collectUntil("echo tw''o\r\n")) << first->output;
  const uint64_t cursor = first->output.size();
  first->close();
  ASSERT_TRUE(eventually([&] {
    const base::UniqueFd w(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // ENXIO until the shell waits
    return w.get() >= 0 && ::write(w.get(), "\n", 1) == 1;
  }));

  Attached a;
  auto back = attach(R"({"type":"hello","session":")" + session + R"(","cursor":)" + std::to_string(cursor) + "}", &a);
  EXPECT_EQ(a.Session, session);
  EXPECT_EQ(a.Cursor, cursor);
  ASSERT_TRUE(back->collectUntil("two\r\n")) << back->output;
  EXPECT_EQ(back->start, cursor);

  // A tab with an empty screen gets the screen drawn from the server's
  // copy, and the output from where that stood.
  auto fresh = attach(R"({"type":"hello","session":")" + session + R"(","replay":true})", &a);
  EXPECT_EQ(a.Cursor, cursor + back->output.size());
  const Attached r = decodeText(fresh->next().data);
  EXPECT_EQ(r.Type, "redraw");
  EXPECT_NE(r.Data.bytes.find("one\x1b[K\r\n"), std::string::npos) << r.Data.bytes;
  EXPECT_NE(r.Data.bytes.find("two\x1b[K\r\n"), std::string::npos) << r.Data.bytes;
  fresh->type("echo th''ree\r");
  ASSERT_TRUE(fresh->collectUntil("three\r\n")) << fresh->output;
  EXPECT_EQ(fresh->start, a.Cursor);

  // The list shows the session.
  fresh->sendText(R"({"type":"list"})");
  EXPECT_NE(fresh->textOf("sessions").find(session), std::string::npos);
}

// Past the window the tab gets a redraw, and then how much it did not see.
TEST_F(WebConsoleTest, ACursorBehindTheReplayWindowIsReportedLost) {
  std::string session;
  auto busy = newSession(session);
  busy->type("seq 1 30000; echo do''ne\r");
  ASSERT_TRUE(busy->collectUntil("\r\ndone\r\n")) << busy->output.size();
  const uint64_t done = busy->output.find("\r\ndone\r\n") + 8;
  ASSERT_GT(done, 2u * kKeptBytes);

  // A tab whose cursor is still at 0, as one that slept through it.
  Attached a;
  auto late = attach(R"({"type":"hello","session":")" + session + R"(","cursor":0})", &a);
  EXPECT_GE(a.Cursor, done);
  const Attached r = decodeText(late->next().data);
  EXPECT_EQ(r.Type, "redraw");
  EXPECT_NE(r.Data.bytes.find("\r\n30000\x1b[K\r\ndone\x1b[K\r\n"), std::string::npos) << r.Data.bytes;
  Message m = late->next();
  const Attached lost = decodeText(m.data);
  EXPECT_EQ(lost.Type, "lost") << m.data;
  // Everything before the oldest byte the server keeps.
  EXPECT_GE(lost.Bytes + kKeptBytes, a.Cursor);
  EXPECT_LT(lost.Bytes, done);
  EXPECT_EQ(lost.Cursor, a.Cursor);
  late->type("echo af''ter\r");
  ASSERT_TRUE(late->collectUntil("after\r\n")) << late->output;
  EXPECT_EQ(late->start, a.Cursor);
}

// A large screen in true colour draws to more than a frame, and more than
// one message should carry: a tab with an empty screen gets it in pieces,
// the first one resetting its terminal, and its output goes on after.
TEST_F(WebConsoleTest, ATabGetsARedrawLargerThanAFrameInPieces) {
  {
    std::ofstream awk(dir_->file("draw.awk"));
    awk << "BEGIN { for (y = 0; y < 300; y++) { printf \"\\r\\n\"; for (x = 0; x < 1000; x++)\n"
           "  printf \"\\033[38;2;%d;%d;%dm\\033[48;2;%d;%d;%dm\\342\\226\\200\", x % 256, y % 256, (x * y) % 256,\n"
           "    (x + 7) % 256, (y * 3) % 256, (x + y) % 256 }\n"
           "  printf \"\\r\\nall-\" \"drawn\" }\n";
  }
  Attached a;
  auto drawing = attach(R"({"type":"hello","cols":1000,"rows":300})", &a);
  const std::string session = a.Session;
  drawing->type("awk -f " + dir_->file("draw.awk") + "\r");
  // Far more than the server keeps: this tab skips what it lost, up to the
  // end of the drawing.
  for (std::string tail; !tail.contains("all-drawn");) {
    const Message m = drawing->next();
    ASSERT_FALSE(m.ec) << m.ec.message();
    if (m.binary) tail = tail.substr(tail.size() - std::min<size_t>(tail.size(), 16)) + m.data.substr(8);
  }
  drawing->close();

  auto fresh = attach(R"({"type":"hello","session":")" + session + R"(","replay":true,"cols":1000,"rows":300})");
  // The list is answered after the whole redraw, which came with "attached".
  fresh->sendText(R"({"type":"list"})");
  std::string redraw;
  size_t pieces = 0;
  for (;;) {
    const Message m = fresh->next();
    ASSERT_FALSE(m.ec || m.binary) << m.ec.message();
    if (m.data.starts_with(R"({"type":"sessions")")) break;
    ASSERT_TRUE(m.data.starts_with(R"({"type":"redraw")")) << m.data.substr(0, 100);
    EXPECT_EQ(m.data.contains(R"("continued":true)"), pieces > 0) << pieces;
    redraw += decodeText(m.data).Data.bytes;
    ++pieces;
  }
  EXPECT_GT(redraw.size(), size_t{pluginapi::MaxFrameBytes});
  EXPECT_GT(pieces, 8u);
  EXPECT_NE(redraw.find("all-drawn"), std::string::npos);
  fresh->type("echo af''ter\r");
  ASSERT_TRUE(fresh->collectUntil("after\r\n")) << fresh->output;
}

TEST_F(WebConsoleTest, InputTheShellDoesNotTakeIsDroppedAfterOneRefusal) {
  std::string session;
  auto tab = newSession(session);
  // A shell busy with something else leaves its terminal's input full; a
  // large paste meets it.
  tab->type("stty raw -echo; sleep 60\r");
  ASSERT_TRUE(tab->collectUntil("sleep 60"));
  tab->type(std::string(size_t{256} * 1024, 'y'));
  const std::string notice = tab->textOf("notice", 60s);
  EXPECT_NE(notice.find("input not delivered: "), std::string::npos) << notice;
  EXPECT_NE(notice.find("more bytes dropped"), std::string::npos) << notice;
  // The console still answers, at once.
  tab->sendText(R"({"type":"list"})");
  EXPECT_NE(tab->textOf("sessions").find(session), std::string::npos);
}

TEST_F(WebConsoleTest, AShellThatExitsEndsItsTabsAndLeavesTheList) {
  std::string session;
  auto tab = newSession(session);
  tab->type("exit\r");
  Message m;
  bool sawExit = false;
  do {
    m = tab->next();
    sawExit = sawExit || (!m.ec && !m.binary && m.data == R"({"type":"exit"})");
  } while (!m.ec);
  EXPECT_TRUE(sawExit);
  EXPECT_EQ(m.ec, websocket::error::closed);
  EXPECT_EQ(tab->closeReason().code, 1000);
  EXPECT_EQ(reasonText(tab->closeReason()), "session ended");

  Tab again(console_->port);
  ASSERT_FALSE(again.open(secretKey()));
  again.sendText(R"({"type":"hello","session":")" + session + R"("})");
  do m = again.next();
  while (!m.ec);
  EXPECT_EQ(again.closeReason().code, 4404);
}

// The tabs of a console are the server's clients, one each, from the
// server's own process: the list names the session each shows, ls counts
// two tabs on one session, and a tab that closes leaves both.
TEST_F(WebConsoleTest, EachTabIsAClientOfTheServer) {
  std::string session;
  auto first = newSession(session);
  auto second = attach(R"({"type":"hello","session":")" + session + R"(","replay":true})");
  ServerConn conn(console_->serverSocket());
  devhost::wire::ServerInfo server;
  ASSERT_TRUE(json::decode(conn.call("devhost.info").Result.text, server));
  auto tabsOn = [&](const std::string& id) {
    devhost::wire::ClientsResult rows;
    EXPECT_TRUE(json::decode(conn.call("devhost.clients").Result.text, rows));
    int n = 0;
    for (const auto& c : rows.Clients) n += c.PID == server.PID && c.SessionID == id;
    return n;
  };
  auto lsState = [&] {
    const std::string out = console_->devhost({"ls"}).out;
    const size_t row = out.find(session);
    return row == std::string::npos ? "" : out.substr(row, out.find('\n', row) - row);
  };
  EXPECT_EQ(tabsOn(session), 2);
  EXPECT_TRUE(lsState().ends_with("attached (2 clients)")) << lsState();

  // A tab on a session of its own is a third client.
  std::string other;
  auto third = newSession(other);
  EXPECT_EQ(tabsOn(other), 1);
  EXPECT_EQ(tabsOn(session), 2);

  second->close();
  EXPECT_TRUE(eventually([&] { return tabsOn(session) == 1; }));
  EXPECT_TRUE(lsState().ends_with("  attached")) << lsState();
}

// Ctrl-C on the web command stops its console in the server: the port
// closes and so do the tabs' sockets, while the sessions go on. No key
// was written to the server's log.
TEST_F(WebConsoleTest, TheConsoleStopsWithItsCommandAndTheSessionsStay) {
  std::string session;
  auto tab = newSession(session);
  tab->type("echo st''ays\r");
  ASSERT_TRUE(tab->collectUntil("stays"));
  EXPECT_EQ(console_->end(), 128 + SIGTERM);

  Message m;
  do m = tab->next();
  while (!m.ec);
  EXPECT_NE(m.ec, beast::error::timeout);
  EXPECT_TRUE(eventually([&] {
    asio::io_context io;
    tcp::socket sock(io);
    beast::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), console_->port), ec);
    return ec == asio::error::connection_refused;
  }));
  const Ran ls = console_->devhost({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find(session), std::string::npos) << ls.out;
  EXPECT_TRUE(eventually([&] { return console_->serverLog().contains("msg=\"web console stopped\""); }));

  const std::string log = console_->serverLog();
  EXPECT_NE(log.find("msg=\"web console started\""), std::string::npos) << log;
  EXPECT_EQ(log.find(console_->token), std::string::npos) << log;
}

// What the server refuses comes back to the command with its message: a
// bad address before any server is asked (status 2), a port taken (1).
// The server refuses the same bad address, and a second console on one
// connection.
TEST_F(WebConsoleTest, AddressFaultsComeBackToTheCommand) {
  const std::string taken = "127.0.0.1:" + std::to_string(console_->port);
  const struct {
    std::string listen;
    int status;
    std::string err;
  } cases[] = {
      {"bogus", 2, "tirn-devhost: --listen \"bogus\": no port (want ADDR:PORT, such as 127.0.0.1:8080 or [::1]:0)\n"},
      {taken, 1, "tirn-devhost: listen on " + taken + ": address already in use\n"},
  };
  for (const auto& c : cases) {
    const Ran r = console_->devhost(consoleArgs(dir_->file("state"), {"web", "--listen", c.listen}));
    EXPECT_EQ(r.status, c.status) << c.listen;
    EXPECT_EQ(r.out, "") << c.listen;
    EXPECT_EQ(r.err, c.err) << c.listen;
  }

  ServerConn conn(console_->serverSocket());
  pluginapi::Response bad = conn.call("devhost.web", R"({"listen":"bogus"})");
  ASSERT_TRUE(bad.Error);
  EXPECT_EQ(bad.Error->Code, "E_INVALID");
  EXPECT_TRUE(bad.Error->Message.starts_with("--listen \"bogus\": no port")) << bad.Error->Message;
  EXPECT_FALSE(conn.call("devhost.web", R"({"listen":"127.0.0.1:0"})").Error);
  pluginapi::Response twice = conn.call("devhost.web", R"({"listen":"127.0.0.1:0"})");
  ASSERT_TRUE(twice.Error);
  EXPECT_EQ(twice.Error->Code, "E_CONFLICT");
  // The first console still serves.
  std::string session;
  auto tab = newSession(session);
  tab->type("echo st''ill\r");
  EXPECT_TRUE(tab->collectUntil("still"));
}

// The URL is the only way in: a console that cannot write it says why and
// ends, rather than serving where nobody can reach it.
TEST(WebConsoleStart, EndsWhenItsURLCannotBeWritten) {
  auto dir = host::TempDir::create();
  ASSERT_TRUE(dir);
  const std::string runDir = dir->file("run");
  testsupport::DevhostScope scope(kDevhost, dir->path(), runDir);
  ASSERT_EQ(::mkdir(runDir.c_str(), 0700), 0);
  base::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  base::UniqueFd err(::open(dir->file("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(full && err);
  host::SpawnOptions o;
  o.path = kDevhost;
  o.args = {"--state", dir->file("state"), "--set", "TIRN_TERMINAL_SHELL=/bin/sh", "web"};
  o.env = host::currentEnviron();
  host::setEnv(o.env, "XDG_RUNTIME_DIR", runDir);
  o.stdoutFd = full.get();
  o.stderrFd = err.get();
  o.newSession = true;
  auto console = host::Process::spawn(o);
  ASSERT_TRUE(console) << console.error().text();
  const auto status = console->wait(30s);
  console->kill();
  scope.end();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->code, 1);
  std::ifstream in(dir->file("stderr"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("web console: standard output: no space left on device"), std::string::npos) << text.str();
}

// ------------------------------------------------------------------ bounds

int descriptorsOf(int64_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// python3 running `script` with `args` as another local user: nobody
// (setpriv) when this runs as root, else this user; its standard output
// on `out`. A new session, so that it ends with its Process.
std::optional<host::Process> spawnStranger(std::string_view script, const std::vector<std::string>& args, int out,
                                           bool& asNobody) {
  host::SpawnOptions o;
  o.path = "/usr/bin/python3";
  o.args = {"-c", std::string(script)};
  o.args.insert(o.args.end(), args.begin(), args.end());
  asNobody = ::getuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
  if (asNobody) {
    o.args.insert(o.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", o.path});
    o.path = "/usr/bin/setpriv";
  }
  o.env = host::currentEnviron();
  o.stdoutFd = out;
  o.newSession = true;
  auto p = host::Process::spawn(o);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// Another local user's idle connections to a port: nobody's (setpriv)
// when this runs as root, else this user's own, from a process of their
// own that holds them open and prints, on a line each time it changes,
// how many of them the server has closed.
class Flood {
 public:
  static constexpr std::string_view kFlooder = R"(
import resource, select, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(int(sys.argv[2]))]
waiting = select.poll()
for s in held:
    waiting.register(s, select.POLLIN)
closed = 0
print(closed, flush=True)
while True:
    events = waiting.poll(1000)
    for fd, _ in events:
        waiting.unregister(fd)
    closed += len(events)
    if events:
        print(closed, flush=True)
)";

  Flood(uint16_t port, int count) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    out_.reset(fds[0]);
    base::UniqueFd writeEnd(fds[1]);
    proc_ = spawnStranger(kFlooder, {std::to_string(port), std::to_string(count)}, writeEnd.get(), asNobody);
  }

  // Waits for the server to have closed at least `n` of them; false when
  // the flooder ended (it could not connect) or took too long.
  bool closedAtLeast(int n) {
    return eventually([&] {
             pollfd p{out_.get(), POLLIN, 0};
             if (::poll(&p, 1, 50) == 1) {
               char buf[4096];
               const ssize_t got = ::read(out_.get(), buf, sizeof buf);
               if (got <= 0) return true;  // ended: the count below says so
               lines_.append(buf, static_cast<size_t>(got));
             }
             return closed() >= n;
           }) &&
           closed() >= n;
  }

  // The last count it printed, -1 before the first (all connected).
  int closed() const {
    const size_t end = lines_.rfind('\n');
    if (end == std::string::npos) return -1;
    const size_t start = lines_.rfind('\n', end - 1);
    return std::stoi(lines_.substr(start == std::string::npos ? 0 : start + 1, end));
  }

  bool asNobody = false;

 private:
  base::UniqueFd out_;
  std::optional<host::Process> proc_;  // killed with its connections at the end
  std::string lines_;
};

// Another user's 1,100 idle connections against a server with the common
// limit of 1024 descriptors: the console holds 32 of them at most (each
// new one closes the oldest), so the owner's tab, ls and the log are as
// before.
TEST_F(WebConsoleTest, AFloodOfIdleConnectionsLeavesTheConsoleAndLsAnswering) {
  ServerConn conn(console_->serverSocket());
  devhost::wire::ServerInfo server;
  ASSERT_TRUE(json::decode(conn.call("devhost.info").Result.text, server));
  const rlimit lim{1024, 1024};
  ASSERT_EQ(::prlimit(static_cast<pid_t>(server.PID), RLIMIT_NOFILE, &lim, nullptr), 0);
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 1300) GTEST_SKIP() << "this process may open only " << mine.rlim_max << " descriptors";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "the flood is a python3 program";
  const int before = descriptorsOf(server.PID);

  // The server has taken them all (its listen queue is empty) and keeps
  // no more than the cap.
  Flood flood(console_->port, 1100);
  ASSERT_TRUE(flood.closedAtLeast(1100 - 32)) << "closed " << flood.closed() << (flood.asNobody ? " (nobody's)" : "");
  EXPECT_LE(descriptorsOf(server.PID), before + 32 + 2);

  const Ran ls = console_->devhost({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  std::string session;
  auto tab = newSession(session);
  tab->type("echo st''ill-served\r");
  EXPECT_TRUE(tab->collectUntil("still-served")) << tab->output;
  EXPECT_LT(console_->serverLog().size(), 1u << 20);
}

// Near its limit the console leaves the last descriptors to the owner:
// its connections beyond them are closed at once, and ls still gets in.
// At the limit itself, the Unix listener rests instead of spinning and
// the log folds the repeats; ls is served once a descriptor is free.
TEST_F(WebConsoleTest, AtTheDescriptorLimitTheListenersRestAndTheLogStaysShort) {
  ServerConn conn(console_->serverSocket());
  devhost::wire::ServerInfo server;
  ASSERT_TRUE(json::decode(conn.call("devhost.info").Result.text, server));
  const pid_t pid = static_cast<pid_t>(server.PID);
  // The console's first connection to the server closes a moment after it
  // starts: counted while open, its two descriptors would leave holes
  // below the limits set here, and a connection would get in through one.
  ASSERT_TRUE(eventually([&] {
    devhost::wire::ClientsResult rows;
    if (!json::decode(conn.call("devhost.clients").Result.text, rows)) return false;
    return std::none_of(rows.Clients.begin(), rows.Clients.end(), [&](const auto& c) { return c.PID == server.PID; });
  }));
  const rlim_t used = static_cast<rlim_t>(descriptorsOf(server.PID));
  rlimit lim{used + 8, used + 8};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0);
  asio::io_context io;
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 40; ++i) {
    flood.emplace_back(io);
    beast::error_code ec;
    flood.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), console_->port), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  const Ran ls = console_->devhost({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;

#ifdef __SANITIZE_ADDRESS__
  // UBSan's vptr check reads memory through a pipe of its own: in a
  // process without a free descriptor it reports every virtual call.
  GTEST_SKIP() << "the server at zero free descriptors is for builds without UBSan";
#endif
  lim = {used - 4, used + 8};  // not one descriptor free, whatever closes meanwhile
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0);
  host::SpawnOptions o;
  o.path = kDevhost;
  o.args = {"ls"};
  o.env = host::currentEnviron();
  host::setEnv(o.env, "XDG_RUNTIME_DIR", dir_->file("run"));
  base::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  o.stdoutFd = o.stderrFd = null.get();
  auto waiting = host::Process::spawn(o);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(eventually([&] { return console_->serverLog().contains("msg=\"accept failed (repeated "); }))
      << console_->serverLog();
  lim = {used + 8, used + 8};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0);
  auto st = waiting->wait(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  const std::string log = console_->serverLog();
  size_t lines = 0;
  for (size_t at = log.find("msg=\"accept failed"); at != std::string::npos;
       at = log.find("msg=\"accept failed", at + 1))
    ++lines;
  // One line, then one with the count per second of the rest: far from
  // one per turn of the loop.
  EXPECT_LE(lines, 8u) << log;
  const size_t counted = log.find("msg=\"accept failed (repeated ");
  ASSERT_NE(counted, std::string::npos);
  EXPECT_LE(std::stoul(log.substr(counted + 29)), 10u) << log;
}

// A self-signed certificate for localhost in `dir` ("cert.pem",
// "key.pem"), made with the openssl command; false without one.
bool makeCertificate(const host::TempDir& dir) {
  host::SpawnOptions o;
  o.path = "/usr/bin/openssl";
  if (::access(o.path.c_str(), X_OK) != 0) return false;
  o.args = {"req",    "-x509",   "-newkey",           "ec",   "-pkeyopt",           "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem"), "-days",
            "1",      "-subj",   "/CN=localhost"};
  o.env = host::currentEnviron();
  base::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  o.stdoutFd = o.stderrFd = null.get();
  auto p = host::Process::spawn(o);
  if (!p) return false;
  auto st = p->wait(60s);
  return st && st->exited() && st->code == 0;
}

// Another user's program (spawnStranger) whose lines are read one by one.
class Stranger {
 public:
  Stranger(std::string_view script, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    out_.reset(fds[0]);
    base::UniqueFd writeEnd(fds[1]);
    proc_ = spawnStranger(script, args, writeEnd.get(), asNobody);
  }
  // Its next line, without the line feed; empty at its end or after `limit`.
  std::string line(std::chrono::milliseconds limit = 60s) {
    const size_t nl = readUntilLine(out_.get(), buf_, limit);
    if (nl == std::string::npos) return "";
    std::string first = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return first;
  }

  bool asNobody = false;

 private:
  base::UniqueFd out_;
  std::optional<host::Process> proc_;  // killed with its connections at the end
  std::string buf_;
};

// A console of its own for the tests of its bounds, plain on loopback or
// over TLS on every address; the server's pid beside it.
struct BoundsConsole {
  static std::optional<BoundsConsole> start(const host::TempDir& dir, bool tls) {
    if (tls && !makeCertificate(dir)) return std::nullopt;
    std::vector<std::string> args;
    if (tls) args = {"--listen", "0.0.0.0:0", "--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")};
    auto c = Console::start(dir, args);
    if (!c) return std::nullopt;
    ServerConn conn(c->serverSocket());
    devhost::wire::ServerInfo server;
    if (!json::decode(conn.call("devhost.info").Result.text, server)) return std::nullopt;
    return BoundsConsole{std::move(*c), server.PID};
  }
  Console console;
  int64_t serverPid;
};

// A tab's first handshake with the link `key`, as the page makes it, over
// TLS or not: whether its secret came within `limit`.
bool tabGetsIn(uint16_t port, bool tls, const std::string& key, std::chrono::seconds limit = 5s) {
  asio::io_context io;
  asio::ssl::context client(asio::ssl::context::tls_client);
  client.set_verify_mode(asio::ssl::verify_none);
  const std::string host = (tls ? "localhost:" : "127.0.0.1:") + std::to_string(port);
  std::string got;
  auto run = [&](auto& ws, auto&& afterConnect) {
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(http::field::origin, (tls ? "https://" : "http://") + host);
      req.set(http::field::sec_websocket_protocol, "tirn.console, tirn.link." + key);
    }));
    auto buf = std::make_shared<beast::flat_buffer>();
    auto handshake = [&ws, &got, &host, buf](beast::error_code ec) {
      if (ec) return;
      ws.async_handshake(host, "/ws", [&ws, &got, buf](beast::error_code e) {
        if (e) return;
        ws.async_read(*buf, [&got, buf](beast::error_code r, size_t) {
          if (!r) got = beast::buffers_to_string(buf->data());
        });
      });
    };
    beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                              [=](beast::error_code ec) { afterConnect(ec, handshake); });
    io.run_for(limit);
  };
  if (tls) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, client);
    run(ws, [&](beast::error_code ec, const auto& handshake) {
      if (!ec) ws.next_layer().async_handshake(asio::ssl::stream_base::client, handshake);
    });
  } else {
    websocket::stream<beast::tcp_stream> ws(io);
    run(ws, [](beast::error_code ec, const auto& handshake) { handshake(ec); });
  }
  return got.contains(R"("type":"secret")");
}

// Another user's handshakes that bring no key, each answered with 4401
// and never closed from their side: each is closed at once and counts
// among the 32 places until it is, so the server holds no more than that
// at any moment, plain or over TLS, and a tab still gets in.
TEST(WebConsoleBounds, HandshakesWithoutAKeyAreClosedAndCount) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "the handshakes are a python3 program";
  constexpr std::string_view kKeyless = R"(
import socket, ssl, sys
port, count, tls = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "tls"
ctx = ssl.create_default_context()
ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
host = ("localhost:" if tls else "127.0.0.1:") + str(port)
req = ("GET /ws HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
       "Origin: " + ("https://" if tls else "http://") + host + "\r\nSec-WebSocket-Protocol: tirn.console\r\n\r\n")
held, answered = [], 0
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    if tls:
        s = ctx.wrap_socket(s)
    s.sendall(req.encode())
    answered += s.recv(4096).startswith(b"HTTP/1.1 101")
    held.append(s)
print(answered, flush=True)
sys.stdin.read()
)";
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto dir = host::TempDir::create("tirn-web-bounds-");
    ASSERT_TRUE(dir);
    testsupport::DevhostScope scope(kDevhost, dir->path(), dir->file("run"));
    auto c = BoundsConsole::start(*dir, tls);
    if (!c && tls && ::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl command";
    ASSERT_TRUE(c) << readFile(dir->file("web.err"));
    const int before = descriptorsOf(c->serverPid);
    Stranger keyless(kKeyless, {std::to_string(c->console.port), "300", tls ? "tls" : "plain"});
    EXPECT_EQ(keyless.line(), "300");
    EXPECT_LE(descriptorsOf(c->serverPid), before + 32 + 2) << (keyless.asNobody ? "nobody's" : "this user's");
    const Ran link = c->console.devhost({"web", "--link"});
    ASSERT_EQ(link.status, 0) << link.err;
    EXPECT_TRUE(tabGetsIn(c->console.port, tls, link.out.substr(link.out.find('#') + 1, 32)));
    c->console.stop();
  }
}

// One process of another user that keeps 200 idle connections open,
// opening another whenever one is closed, evicts none of ten tabs that
// open meanwhile one after the other, plain or over TLS (where a tab
// needs a few turns of the loop before its request).
TEST(WebConsoleBounds, AChurnOfIdleConnectionsShutsOutNoTab) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "the churn is a python3 program";
  constexpr std::string_view kChurner = R"(
import selectors, socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
sel = selectors.DefaultSelector()
def connect():
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    sel.register(s, selectors.EVENT_READ)
for _ in range(count):
    connect()
print("churning", flush=True)
while True:
    for key, _ in sel.select(1):
        sel.unregister(key.fileobj)
        key.fileobj.close()
        connect()
)";
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto dir = host::TempDir::create("tirn-web-bounds-");
    ASSERT_TRUE(dir);
    testsupport::DevhostScope scope(kDevhost, dir->path(), dir->file("run"));
    auto c = BoundsConsole::start(*dir, tls);
    if (!c && tls && ::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl command";
    ASSERT_TRUE(c) << readFile(dir->file("web.err"));
    std::vector<std::string> links;
    for (int i = 0; i < 10; ++i) {
      const Ran link = c->console.devhost({"web", "--link"});
      ASSERT_EQ(link.status, 0) << link.err;
      links.push_back(link.out.substr(link.out.find('#') + 1, 32));
    }
    Stranger churn(kChurner, {std::to_string(c->console.port), "200"});
    ASSERT_EQ(churn.line(), "churning");
    int in = 0;
    for (const auto& key : links) in += tabGetsIn(c->console.port, tls, key);
    EXPECT_EQ(in, 10) << (churn.asNobody ? "nobody's churn" : "this user's churn");
    c->console.stop();
  }
}

// https and wss on every address, with a certificate made here: the page,
// a tab, the Host rule beyond loopback. Plain http there is refused
// unless asked for, and then the warning names the bound port.
TEST(WebConsoleTls, HttpsBeyondLoopbackAndPlainHttpOnlyWhenAskedFor) {
  auto dir = host::TempDir::create("tirn-web-tls-");
  ASSERT_TRUE(dir);
  const std::string cert = dir->file("cert.pem"), key = dir->file("key.pem");
  if (!makeCertificate(*dir)) GTEST_SKIP() << "no openssl command to make a certificate";
  auto console = Console::start(*dir, {"--listen", "0.0.0.0:0", "--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(console) << readFile(dir->file("web.err"));
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string port = std::to_string(console->port);
  EXPECT_EQ(console->url, "https://" + std::string(name) + ":" + port + "/#" + console->token);
  // The warning follows the URL on standard error.
  EXPECT_TRUE(eventually([&] {
    return readFile(dir->file("web.err")).contains("listening on 0.0.0.0:" + port + ", which other machines can reach");
  })) << readFile(dir->file("web.err"));

  asio::io_context io;
  asio::ssl::context client(asio::ssl::context::tls_client);
  client.set_verify_mode(asio::ssl::verify_none);
  auto get = [&](const std::string& host) {
    beast::ssl_stream<beast::tcp_stream> s(io, client);
    beast::error_code ec;
    beast::get_lowest_layer(s).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), console->port), ec);
    if (!ec) s.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return 0u;
    http::request<http::empty_body> req(http::verb::get, "/", 11);
    req.set(http::field::host, host);
    http::write(s, req, ec);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res, ec);
    return ec ? 0u : res.result_int();
  };
  EXPECT_EQ(get("localhost:" + port), 200u);
  EXPECT_EQ(get(std::string(name) + ":" + port), 200u);
  EXPECT_EQ(get("evil.example:" + port), 403u);
  EXPECT_EQ(get(std::string(name) + ".evil.example:" + port), 403u);
  // Plain http on the TLS port gets no page.
  EXPECT_EQ(ask(console->port, "/", {"localhost:" + port}, "", "", false).status, 0u);

  // A tab over wss: the link for its secret, then a session.
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, client);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), console->port));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  const std::string host = std::string(name) + ":" + port;
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(http::field::origin, "https://" + host);
    req.set(http::field::sec_websocket_protocol, "tirn.console, tirn.link." + console->token);
  }));
  ws.handshake(host, "/ws");
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_NE(beast::buffers_to_string(buf.data()).find(R"("type":"secret")"), std::string::npos);
  buf.clear();
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"type":"hello","cols":80,"rows":24})")));
  ws.read(buf);
  EXPECT_NE(beast::buffers_to_string(buf.data()).find(R"("type":"attached")"), std::string::npos);
  beast::error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
  console->stop();

  // Plain http beyond loopback: refused, then served knowingly.
  const Ran refused = console->devhost(consoleArgs(dir->file("state"), {"web", "--listen", "0.0.0.0:0"}));
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "tirn-devhost: --listen 0.0.0.0:0: other machines could reach this address, and the console's keys would "
            "cross the network in clear; give --tls-cert FILE --tls-key FILE, or --insecure-http to serve plain http "
            "all the same\n");
  // A FIFO given for a PEM file is refused at once, never waited on.
  const std::string fifo = dir->file("fifo.pem");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Ran fromFifo = console->devhost({"--state", dir->file("state"), "--set", "TIRN_TERMINAL_SHELL=/bin/sh", "web",
                                         "--tls-cert", fifo, "--tls-key", key});
  EXPECT_EQ(fromFifo.status, 2);
  EXPECT_EQ(fromFifo.err, "tirn-devhost: --tls-cert: open " + fifo + ": not a regular file\n");
  auto plain = Console::start(*dir, {"--listen", "0.0.0.0:0", "--insecure-http"});
  ASSERT_TRUE(plain) << readFile(dir->file("web.err"));
  EXPECT_TRUE(plain->url.starts_with("http://"));
  EXPECT_TRUE(eventually([&] {
    return readFile(dir->file("web.err"))
        .contains("listening on 0.0.0.0:" + std::to_string(plain->port) + " over plain http");
  })) << readFile(dir->file("web.err"));
  const std::string warned = readFile(dir->file("web.err"));
  EXPECT_NE(warned.find("cross the network in clear"), std::string::npos) << warned;
  plain->stop();
}

}  // namespace
