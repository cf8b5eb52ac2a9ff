// links: tirn_devhost_webconsole tirn_host Boost::headers
// The web console's tabs against a stand-in for the server that answers
// at the test's word: a call one tab waits on (an answer held back) delays
// no other tab, and an exception in one tab's call ends that tab alone,
// logged; the console then stops at once though a call is still held.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "devhost/webconsole/web_server.h"
#include "host/tempdir.h"
#include "pluginapi/envelope.h"
#include "pluginapi/frame.h"
#include "support/test_helpers.h"
#include "terminal/wire.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::eventually;

// The server's side of a few calls, each connection on a thread of its
// own: create, write (the bytes become the session's output, as an echo
// would), read (devhost.read too, without waiting), resize, close and list. After holdNextList(), the next
// terminal.list is answered only once release() is called; after
// refuseCreates(), every create is refused for the session limit.
class StandInServer {
 public:
  explicit StandInServer(const std::string& path) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = listener_ && ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_.get(), 16) == 0;
    if (ok_) acceptor_ = std::thread([this] { accept(); });
  }
  ~StandInServer() {
    release();
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    // Joined without the lock, which their answers take.
    std::vector<Conn> conns;
    {
      std::lock_guard l(mu_);
      conns = std::move(conns_);
    }
    for (auto& c : conns) ::shutdown(c.fd.get(), SHUT_RDWR);
    for (auto& c : conns) c.thread.join();
  }
  bool ok() const { return ok_; }
  bool holding() {
    std::lock_guard l(mu_);
    return holding_;
  }
  void holdNextList() {
    std::lock_guard l(mu_);
    armed_ = true;
    released_ = false;
  }
  void refuseCreates() {
    std::lock_guard l(mu_);
    refuseCreates_ = true;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Conn {
    base::UniqueFd fd;
    std::thread thread;
  };

  void accept() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard l(mu_);
      conns_.push_back({base::UniqueFd(fd), {}});
      conns_.back().thread = std::thread([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    pluginapi::FdReader r(fd);
    pluginapi::FdWriter w(fd);
    for (;;) {
      auto payload = pluginapi::ReadFrame(r, pluginapi::MaxFrameBytes);
      if (!payload) return;
      auto env = pluginapi::DecodeFrame(*payload);
      const pluginapi::Request* req = env ? pluginapi::asRequest(*env) : nullptr;
      if (req == nullptr) return;
      pluginapi::Response resp;
      resp.ID = req->ID;
      if (refused(req->Method)) resp.Error = pluginapi::Error{"E_RATELIMIT", "会话数已达上限 4，请先关闭空闲会话", {}};
      else resp.Result = json::Raw{answer(req->Method, req->Params.text)};
      if (!pluginapi::WriteFrame(w, json::encode(resp))) return;
    }
  }

  bool refused(const std::string& method) {
    std::lock_guard l(mu_);
    return refuseCreates_ && method == "terminal.create";
  }

  std::string answer(const std::string& method, const std::string& params) {
    std::unique_lock l(mu_);
    if (method == "terminal.create") {
      const std::string id = "t-" + std::to_string(1000000000000000 + outputs_.size());
      outputs_[id];
      return json::encode(terminal::CreateResult{.SessionID = id, .Cols = 80, .Rows = 24});
    }
    if (method == "terminal.write") {
      terminal::WriteParams p;
      (void)json::decode(params, p);
      json::Base64 data;
      (void)json::decode("\"" + p.Data + "\"", data);
      outputs_[p.SessionID] += data.bytes;
      return json::encode(terminal::WriteResult{.Written = static_cast<int64_t>(data.bytes.size())});
    }
    // A read that would wait is answered at once, as one of a session the
    // server does not follow.
    if (method == "terminal.read" || method == "devhost.read") {
      terminal::ReadParams p;
      (void)json::decode(params, p);
      const std::string& out = outputs_[p.SessionID];
      const uint64_t from = std::min<uint64_t>(p.Cursor.value_or(0), out.size());
      terminal::ReadResult res;
      res.Data.bytes = out.substr(from);
      res.Bytes = static_cast<int64_t>(res.Data.bytes.size());
      res.Cursor = out.size();
      return json::encode(res);
    }
    if (method == "terminal.list") {
      if (armed_) {
        armed_ = false;
        holding_ = true;
        cv_.wait(l, [&] { return released_; });
        holding_ = false;
      }
      return json::encode(terminal::ListResult{.Sessions = {}, .Count = 0, .MaxSessions = 4});
    }
    return "{}";  // devhost.info, terminal.resize, terminal.close
  }

  base::UniqueFd listener_;
  bool ok_ = false;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> conns_;
  std::map<std::string, std::string> outputs_;
  bool armed_ = false, holding_ = false, released_ = false, refuseCreates_ = false;
};

// One tab's socket; every wait is bounded.
class Tab {
 public:
  // `link`: a one-time key of the console, spent by the handshake.
  Tab(uint16_t port, const std::string& link) {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    // The handshake and the sends wait 15 s at most.
    const timeval limit{15, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([host, link](websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://" + host);
      req.set(beast::http::field::sec_websocket_protocol, "tirn.console, tirn.link." + link);
    }));
    if (!ec) ws_.handshake(host, "/ws", ec);
    ok = !ec;
  }
  void send(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
  }
  // Reads until a text message holds `want` (output is kept on the way) or
  // the output does; false on a close or after 15 s.
  bool waitFor(const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!output.contains(want)) {
      beast::flat_buffer buf;
      bool done = false;
      beast::error_code got;
      ws_.async_read(buf, [&](beast::error_code ec, size_t) {
        done = true;
        got = ec;
      });
      io_.restart();
      io_.run_until(end);
      if (!done) {
        ws_.next_layer().close();
        io_.restart();
        io_.run();
        return false;
      }
      if (got) return false;
      const std::string data = beast::buffers_to_string(buf.data());
      if (ws_.got_binary()) {
        output += data.substr(8);
      } else if (data.contains(want)) {
        return true;
      }
    }
    return true;
  }
  // The close the console sent, once waitFor() has seen the socket close.
  websocket::close_reason closed() const { return ws_.reason(); }

  bool ok = false;
  std::string output;

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

// Tabs go on without each other: one tab's call held at the server delays
// no other tab's echo; a tab whose call throws is closed and logged, the
// others go on; a hello refused at the session limit is told whole, in English,
// and the tab stays; and the console stops with a call held.
TEST(TabBridgeTest, TabsGoOnWithoutEachOther) {
  auto dir = host::TempDir::create("tirn-tabs-");
  ASSERT_TRUE(dir);
  const std::string socket = dir->file("s.sock");
  StandInServer server(socket);
  ASSERT_TRUE(server.ok());

  // Declared before the io_context, so that the handlers it destroys last
  // (tabs that hold the console's connection caps) go before the caps do.
  std::optional<devhost::ConsoleSite> site;
  asio::io_context io{1};
  auto acceptor = devhost::openListener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(acceptor) << acceptor.error().text();
  const uint16_t port = acceptor->local_endpoint().port();
  std::atomic<bool> fail{false};
  site.emplace(devhost::AccessPolicy{"http", port, devhost::acceptedHosts(asio::ip::make_address("127.0.0.1"), {})},
               devhost::WebAssets{}, devhost::TabServices{[&]() -> base::Result<devhost::Client> {
                 if (fail.exchange(false)) throw std::runtime_error("injected fault");
                 return devhost::Client::dial(socket);
               }});
  const std::string logPath = dir->file("log");
  base::UniqueFd logFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  site->tabs.log = base::Logger(base::Level::Info, logFd.get());
  devhost::serveConsole(*acceptor, *site);
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    devhost::runConsole(io, site->tabs);
    ended = true;
  });

  const auto link = [&] {
    auto key = site->secrets->newLink();
    return key ? *key : std::string();
  };
  Tab slow(port, link()), quick(port, link());
  ASSERT_TRUE(slow.ok && quick.ok);
  for (Tab* t : {&slow, &quick}) {
    t->send(R"({"type":"hello","cols":80,"rows":24})");
    ASSERT_TRUE(t->waitFor(R"("type":"attached")"));
  }
  // The slow tab's list waits at the server; the other tab's keys echo.
  server.holdNextList();
  slow.send(R"({"type":"list"})");
  ASSERT_TRUE(eventually([&] { return server.holding(); }));
  quick.send(R"({"type":"input","data":"hi"})");
  EXPECT_TRUE(quick.waitFor("hi"));
  EXPECT_TRUE(server.holding());
  server.release();
  EXPECT_TRUE(slow.waitFor(R"("type":"sessions")"));

  // A tab whose call throws is closed, and said to be in the log; the
  // others go on.
  fail = true;
  Tab broken(port, link());
  ASSERT_TRUE(broken.ok);
  EXPECT_FALSE(broken.waitFor("never"));
  EXPECT_EQ(broken.closed().code, 1011);
  const auto reason = broken.closed().reason;
  EXPECT_EQ(std::string(reason.data(), reason.size()), "the console failed: injected fault");
  EXPECT_NE(testsupport::readFile(logPath).find("msg=\"web console: a tab failed\" in=call err=\"injected fault\""),
            std::string::npos)
      << testsupport::readFile(logPath);
  quick.send(R"({"type":"input","data":" again"})");
  EXPECT_TRUE(quick.waitFor("hi again"));
  slow.send(R"({"type":"input","data":"ok"})");
  EXPECT_TRUE(slow.waitFor("ok"));

  server.refuseCreates();
  Tab refused(port, link());
  ASSERT_TRUE(refused.ok);
  refused.send(R"({"type":"hello","cols":80,"rows":24})");
  const std::string why =
      "the plugin's session limit (4) is reached: close a session (tirn-devhost ls, kill N) or start the server "
      "with --set TIRN_TERMINAL_MAX_SESSIONS=16 (the plugin's text: 会话数已达上限 4，请先关闭空闲会话)";
  // At the limit the tab stays, told whole and in English, to end a
  // session and say hello again.
  EXPECT_TRUE(refused.waitFor(R"({"type":"full","text":")" + why + R"("})"));
  refused.send(R"({"type":"list"})");
  EXPECT_TRUE(refused.waitFor(R"("type":"sessions")"));

  // The console stops though a tab's call still waits: the call is cut
  // short, and its thread and the console's end.
  server.holdNextList();
  slow.send(R"({"type":"list"})");
  ASSERT_TRUE(eventually([&] { return server.holding(); }));
  io.stop();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
  loop.join();
}

}  // namespace
