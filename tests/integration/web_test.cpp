// links: tirn_host tirn_devhost_common tirn_test_support
// tirn-devhost web over its WebSocket, as a browser tab would use it but
// without a browser (tests/browser has those): handshakes that are refused
// for their token, host or origin; faulty messages that close their own
// socket with a code and a reason and nothing else; a reconnect from a
// cursor that gets exactly the missed bytes; a cursor behind the replay
// window reported lost; and the end of a session. The console runs in the
// user's server: each tab is a client of that server, the console stops
// with the web command while the sessions stay, its address's faults come
// back to the command, and its token never reaches the server's log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "devhost/common/server_wire.h"
#include "host/process.h"
#include "host/tempdir.h"
#include "pluginapi/envelope.h"
#include "pluginapi/frame.h"
#include "support/leftovers.h"
#include "support/test_helpers.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kDevhost = std::string(TIRN_BINARY_DIR) + "/tirn-devhost";
constexpr int kReplayBytes = 4096;

using testsupport::readFile;

using testsupport::eventually;

struct Ran {
  int status = -1;  // 128 + the signal for one that killed it
  std::string out;
  std::string err;
};

// The console: started with a private state directory, a private server
// (its own XDG_RUNTIME_DIR) and /bin/sh, its URL read from the first line of
// its standard output.
class Console {
 public:
  static std::optional<Console> start(const host::TempDir& dir) {
    const std::string runDir = dir.file("run");
    if (::mkdir(runDir.c_str(), 0700) != 0) return std::nullopt;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    host::SpawnOptions o;
    o.path = kDevhost;
    o.args = {"--state", dir.file("state"),
              "--set",   "TIRN_TERMINAL_SHELL=/bin/sh",
              "--set",   "TIRN_TERMINAL_REPLAY_BYTES=" + std::to_string(kReplayBytes),
              "web"};
    o.env = host::currentEnviron();
    host::setEnv(o.env, "XDG_RUNTIME_DIR", runDir);
    o.stdoutFd = writeEnd.get();
    o.newSession = true;
    auto p = host::Process::spawn(o);
    if (!p) return std::nullopt;
    writeEnd.reset();
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd pfd{readEnd.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    const auto nl = line.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    Console c(std::move(*p), o.env, dir.path());
    c.url = line.substr(0, nl);
    const auto colon = c.url.rfind(':');
    c.port = static_cast<uint16_t>(std::stoi(c.url.substr(colon + 1)));
    c.token = c.url.substr(c.url.find("token=") + 6);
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

  beast::error_code open(const std::string& target, const std::string& host, const std::string& origin) {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    if (ec) return ec;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws_.handshake(res_, host, target, ec);
    return ec;
  }
  beast::error_code open(const std::string& token) {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    return open("/ws?token=" + token, host, "http://" + host);
  }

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
    while (output.find(want) == std::string::npos) {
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
      if (m.data.find(tag) != std::string::npos) return m.data;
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

// The status of the answer to a WebSocket handshake request, sent by hand
// (Beast's client keeps no answer that declines).
unsigned handshakeStatus(uint16_t port, const std::string& target, const std::string& host, const std::string& origin) {
  asio::io_context io;
  tcp::socket sock(io);
  beast::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return 0;
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "upgrade");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  if (!origin.empty()) req.set(http::field::origin, origin);
  http::write(sock, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res, ec);
  return ec ? 0 : res.result_int();
}

struct Attached {
  std::string Type;
  std::string Session;
  uint64_t Cursor = 0;
  uint64_t Bytes = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &Attached::Type), json::field("session", &Attached::Session),
                      json::field("cursor", &Attached::Cursor), json::field("bytes", &Attached::Bytes)};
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
  }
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
    EXPECT_FALSE(tab->open(console_->token));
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
    EXPECT_FALSE(tab->open(console_->token));
    tab->sendText(hello);
    Message m = tab->next();
    EXPECT_FALSE(m.ec) << m.ec.message();
    const Attached a = decodeText(m.data);
    EXPECT_EQ(a.Type, "attached") << m.data;
    if (first) *first = a;
    return tab;
  }

  std::optional<host::TempDir> dir_;
  std::optional<testsupport::DevhostScope> scope_;  // after dir_: it ends what runs first
  std::optional<Console> console_;
};

TEST_F(WebConsoleTest, HandshakesWithoutTheTokenTheHostOrTheOriginAreRefused) {
  const std::string host = "127.0.0.1:" + std::to_string(console_->port);
  const std::string origin = "http://" + host;
  const std::string wrong(32, '0');
  const struct {
    std::string target, host, origin;
    unsigned status;
  } cases[] = {
      {"/ws?token=" + console_->token, host, origin, 101},
      {"/ws?token=" + console_->token, "localhost:" + std::to_string(console_->port),
       "http://localhost:" + std::to_string(console_->port), 101},
      {"/ws", host, origin, 403},
      {"/ws?token=" + wrong, host, origin, 403},
      {"/ws?token=" + console_->token.substr(1), host, origin, 403},
      {"/ws?token=" + console_->token, host, "http://evil.example", 403},
      {"/ws?token=" + console_->token, host, "", 403},
      {"/ws?token=" + console_->token, "evil.example:" + std::to_string(console_->port),
       "http://evil.example:" + std::to_string(console_->port), 403},
      {"/other?token=" + console_->token, host, origin, 404},
  };
  for (const auto& c : cases)
    EXPECT_EQ(handshakeStatus(console_->port, c.target, c.host, c.origin), c.status)
        << c.target << " " << c.host << " " << c.origin;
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
    ASSERT_FALSE(tab.open(console_->token));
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
  // Output that comes while no tab is there.
  first->type("sleep 0.3; echo tw''o\r");
  ASSERT_TRUE(first->collectUntil("sleep 0.3")) << first->output;
  const uint64_t cursor = first->output.size();
  first->close();

  Attached a;
  auto back = attach(R"({"type":"hello","session":")" + session + R"(","cursor":)" + std::to_string(cursor) + "}", &a);
  EXPECT_EQ(a.Session, session);
  EXPECT_EQ(a.Cursor, cursor);
  ASSERT_TRUE(back->collectUntil("two\r\n")) << back->output;
  EXPECT_EQ(back->start, cursor);

  // A tab with an empty screen gets all that the session keeps: the same
  // bytes, joined without a gap or a repeat.
  auto fresh = attach(R"({"type":"hello","session":")" + session + R"(","replay":true})", &a);
  EXPECT_EQ(a.Cursor, 0u);
  const std::string whole = first->output + back->output;
  ASSERT_TRUE(fresh->collectUntil(whole)) << fresh->output;
  EXPECT_EQ(fresh->output.substr(0, whole.size()), whole);

  // The list shows the session.
  fresh->sendText(R"({"type":"list"})");
  EXPECT_NE(fresh->textOf("sessions").find(session), std::string::npos);
}

TEST_F(WebConsoleTest, ACursorBehindTheReplayWindowIsReportedLost) {
  std::string session;
  auto busy = newSession(session);
  busy->type("seq 1 3000; echo do''ne\r");
  ASSERT_TRUE(busy->collectUntil("\r\ndone\r\n")) << busy->output.size();
  const uint64_t done = busy->output.find("\r\ndone\r\n") + 8;
  ASSERT_GT(done, 2u * kReplayBytes);

  // A tab whose cursor is still at 0, as one that slept through it.
  Attached a;
  auto late = attach(R"({"type":"hello","session":")" + session + R"(","cursor":0})", &a);
  const uint64_t oldest = a.Cursor;
  EXPECT_GE(oldest + kReplayBytes, done);
  EXPECT_LT(oldest, done);
  Message m = late->next();
  const Attached lost = decodeText(m.data);
  EXPECT_EQ(lost.Type, "lost") << m.data;
  EXPECT_EQ(lost.Bytes, oldest);
  EXPECT_EQ(lost.Cursor, oldest);
  ASSERT_TRUE(late->collectUntil("\r\ndone\r\n"));
  EXPECT_EQ(late->start, oldest);
  EXPECT_EQ(late->output.substr(0, done - oldest), busy->output.substr(oldest, done - oldest));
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
  ASSERT_FALSE(again.open(console_->token));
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
// closes and so do the tabs' sockets, while the sessions go on. The token
// was never written to the server's log.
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
  EXPECT_TRUE(
      eventually([&] { return console_->serverLog().find("msg=\"web console stopped\"") != std::string::npos; }));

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
    const Ran r =
        console_->devhost({"--state", dir_->file("state"), "--set", "TIRN_TERMINAL_SHELL=/bin/sh", "--set",
                           "TIRN_TERMINAL_REPLAY_BYTES=" + std::to_string(kReplayBytes), "web", "--listen", c.listen});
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

}  // namespace
