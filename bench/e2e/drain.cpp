// tirn-e2e-drain: how fast a devhost server reads a session's output when
// nobody shows it, against one an attached client shows, and what the
// server's memory costs per session, idle and busy.
//
//   tirn-e2e-drain [--devhost PATH] [--lines N] [--runs N] [--poll]
//
// The server gets a runtime directory and state of its own. Each run
// opens a session (/bin/sh) and types "seq 1 N; exit" into it (N is
// 1,000,000 by default), once while a client shows it and reads its output
// as an attached terminal does (64 KiB reads the server holds until output
// comes; --poll reads paced as bridges polled before those reads), and
// once after that client has detached, which then only asks the server
// every 5 ms whether the session has ended. The figure is the time from the
// typed line to the end. Then 15 idle sessions are opened and the server's
// resident memory is read before and after, and again while all 15 print
// without pause and nobody reads them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "e2e/child.h"
#include "e2e/private_server.h"
#include "e2e/server_conn.h"
#include "pluginapi/envelope.h"
#include "pluginapi/frame.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Conn = e2e::ServerConn;
using e2e::Created;
using e2e::Output;

std::string sessionParams(const std::string& session, std::string_view rest = "") {
  return fmt::format(R"({{"session_id":"{}"{}}})", session, rest);
}

std::optional<std::string> create(Conn& c) {
  auto r = c.call("terminal.create", R"({"cols":80,"rows":24,"shell":"/bin/sh"})");
  Created k;
  if (!r || !json::decode(*r, k)) return std::nullopt;
  return k.SessionID;
}

bool type(Conn& c, const std::string& session, const std::string& text) {
  return c.call("terminal.write", sessionParams(session, fmt::format(R"(,"data":"{}")", base::base64Encode(text))))
      .has_value();
}

// Reads the session to its end as an attached terminal does.
bool readToEnd(Conn& c, const std::string& session, bool poll) {
  uint64_t cursor = 0;
  int idleMs = 0;
  for (;;) {
    auto r =
        poll ? c.call("terminal.read", sessionParams(session, fmt::format(R"(,"cursor":{},"max_bytes":65536)", cursor)))
             : c.call("devhost.read",
                      sessionParams(session, fmt::format(R"(,"cursor":{},"max_bytes":65536,"wait_ms":2000)", cursor)));
    Output o;
    if (!r || !json::decode(*r, o)) return false;
    cursor = o.Cursor;
    if (o.EOF_) return true;
    if (!poll) continue;
    idleMs = o.Data.bytes.empty() ? std::min(std::max(idleMs * 2, 2), 100) : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
  }
}

bool ended(Conn& c, const std::string& session) {
  auto r = c.call("devhost.sessions", "");
  if (!r) return false;
  const size_t at = r->find(session);
  return at != std::string::npos && r->find("\"ended\":true", at) < r->find('}', at);
}

int64_t rssKB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return -1;
}

pid_t serverPid(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "msg=\"server started\" pid=";
    const size_t at = line.find(key);
    if (at != std::string::npos) return std::stoi(line.substr(at + key.size()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string devhost = TIRN_BINARY_DIR "/tirn-devhost";
  int lines = 1000000, runs = 3;
  bool poll = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--poll") {
      poll = true;
      continue;
    }
    if (i + 1 >= argc) return 2;
    const std::string v = argv[++i];
    if (a == "--devhost") devhost = v;
    else if (a == "--lines") lines = std::stoi(v);
    else if (a == "--runs") runs = std::stoi(v);
    else return 2;
  }
  auto own = e2e::PrivateServer::start(devhost, "drain");
  if (!own) {
    fmt::print(stderr, "drain: {}\n", own.error().text());
    return 1;
  }
  Conn* c = &own->conn();
  const std::string state = own->state();
  int status = 0;
  const std::string command = fmt::format("seq 1 {}; exit\n", lines);
  for (int r = 0; status == 0 && r < runs; ++r) {
    double secs[2] = {0, 0};
    for (int detached = 0; detached < 2 && status == 0; ++detached) {
      auto session = create(*c);
      if (!session) {
        status = 1;
        break;
      }
      std::this_thread::sleep_for(200ms);  // the shell starts
      if (detached) c->call("devhost.detach", "");
      const auto start = Clock::now();
      if (!type(*c, *session, command)) status = 1;
      bool done = false;
      if (detached) {
        while (!(done = ended(*c, *session)) && Clock::now() - start < 120s) std::this_thread::sleep_for(5ms);
      } else {
        done = readToEnd(*c, *session, poll);
      }
      secs[detached] = std::chrono::duration<double>(Clock::now() - start).count();
      if (!done) status = 1;
      c->call("terminal.close", sessionParams(*session));
      c->call("devhost.detach", "");
    }
    fmt::print("{} lines: shown {:.2f} s, detached {:.2f} s ({:.2f}x)\n", lines, secs[0], secs[1], secs[1] / secs[0]);
  }
  const pid_t server = serverPid(state + "/server.log");
  if (status == 0 && server > 0) {
    std::this_thread::sleep_for(500ms);
    const int64_t before = rssKB(server);
    std::vector<std::string> sessions;
    for (int i = 0; i < 15; ++i)
      if (auto s = create(*c)) sessions.push_back(*s);
    c->call("devhost.detach", "");
    std::this_thread::sleep_for(1s);
    const int64_t idle = rssKB(server);
    for (const auto& s : sessions) type(*c, s, "while :; do seq 1 100000; done\n");
    int64_t busy = 0;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(250ms);
      busy = std::max(busy, rssKB(server));
    }
    const auto n = static_cast<double>(sessions.size());
    fmt::print(
        "server RSS: {} KiB with one session; {} idle sessions {} KiB ({:.0f} KiB each); all busy {} KiB ({:.0f} KiB "
        "each)\n",
        before, sessions.size(), idle, static_cast<double>(idle - before) / n, busy,
        static_cast<double>(busy - before) / n);
    for (const auto& s : sessions) c->call("terminal.close", sessionParams(s));
  }
  return status;
}
