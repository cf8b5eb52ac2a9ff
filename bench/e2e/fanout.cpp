// tirn-e2e-fanout: many clients on one tirn-devhost server. Measures the
// keystroke round trip through the server (a write, then reads until its
// echo is seen) with one client alone and with many clients doing the same
// at once, as the typing tabs of one server do.
//
//   tirn-e2e-fanout [--devhost PATH] [--clients 1,200] [--rounds N]
//
// The server gets a runtime directory and state of its own. The plugin
// allows at most 16 sessions, so the clients share 15 sessions (one more
// is the `exec -- sleep` that keeps the server up), each running cat on a
// terminal with echo on; client i types into session i mod 15 a marker of
// its own ("<i.k>" and a carriage return) and polls the session's output
// from its cursor as the devhost's session follower does (at once while
// output comes, else after 2, 4, ... ms) until the marker shows. Every
// client does `--rounds` round trips back to back; the figure is the
// median (and 90th percentile) of all of them. So with 200 clients each
// round trip competes with about 200 writes and the reads of 200
// followers at the plugin: what the server's scheduling and pipelining
// cost shows as the ratio to the figure alone.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "e2e/child.h"
#include "pluginapi/envelope.h"
#include "pluginapi/frame.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Output {
  json::Base64 Data;
  uint64_t Cursor = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("data", &Output::Data), json::field("cursor", &Output::Cursor)};
  }
};
struct Created {
  std::string SessionID;
  static constexpr auto jsonFields() { return std::tuple{json::field("session_id", &Created::SessionID)}; }
};

// One blocking connection to the server, one call at a time.
class Conn {
 public:
  explicit Conn(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), a.sun_path);
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_.reset();
  }
  bool ok() const { return static_cast<bool>(fd_); }
  // The result's text, or nothing on any failure.
  std::optional<std::string> call(const std::string& method, const std::string& params) {
    pluginapi::Request r;
    r.ID = std::to_string(++seq_);
    r.Method = method;
    r.Params = json::Raw{params};
    pluginapi::FdWriter w(fd_.get());
    if (!pluginapi::WriteJSON(w, r)) return std::nullopt;
    pluginapi::FdReader rd(fd_.get());
    rd.setDeadline(Clock::now() + 60s);
    for (;;) {
      auto payload = pluginapi::ReadFrame(rd, pluginapi::MaxFrameBytes);
      if (!payload) return std::nullopt;
      auto env = pluginapi::DecodeFrame(*payload);
      if (!env) return std::nullopt;
      const auto* resp = pluginapi::asResponse(*env);
      if (resp == nullptr || resp->ID != r.ID) continue;  // events
      if (resp->Error) return std::nullopt;
      return resp->Result.text;
    }
  }

 private:
  base::UniqueFd fd_;
  uint64_t seq_ = 0;
};

std::string params(const std::string& session, std::string_view rest) {
  return fmt::format(R"({{"session_id":"{}"{}}})", session, rest);
}

std::optional<uint64_t> cursorOf(Conn& c, const std::string& session) {
  auto r = c.call("terminal.read", params(session, ""));
  Output o;
  if (!r || !json::decode(*r, o)) return std::nullopt;
  return o.Cursor;
}

// One client's round trips; false on a failure.
bool typeRounds(const std::string& socket, const std::string& session, int client, int rounds,
                std::vector<double>& ms) {
  Conn c(socket);
  if (!c.ok()) return false;
  auto cursor = cursorOf(c, session);
  if (!cursor) return false;
  for (int k = 0; k < rounds; ++k) {
    const std::string marker = fmt::format("<{}.{}>", client, k);
    const auto start = Clock::now();
    const std::string data = base::base64Encode(marker + "\r");
    if (!c.call("terminal.write", params(session, fmt::format(R"(,"data":"{}")", data)))) return false;
    std::string seen;
    int waitMs = 0;
    for (;;) {
      auto r = c.call("terminal.read", params(session, fmt::format(R"(,"cursor":{})", *cursor)));
      Output o;
      if (!r || !json::decode(*r, o)) return false;
      *cursor = o.Cursor;
      seen += o.Data.bytes;
      if (seen.find(marker) != std::string::npos) break;
      if (seen.size() > 4096) seen.erase(0, seen.size() - 64);
      if (!o.Data.bytes.empty()) {
        waitMs = 0;
        continue;
      }
      waitMs = waitMs == 0 ? 2 : std::min(waitMs * 2, 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
      if (Clock::now() - start > 30s) return false;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return true;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int usage() {
  fmt::print(stderr, "usage: tirn-e2e-fanout [--devhost PATH] [--clients 1,200] [--rounds N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string devhost = TIRN_BINARY_DIR "/tirn-devhost";
  std::vector<int> counts = {1, 200};
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--devhost") {
      devhost = v;
    } else if (a == "--rounds") {
      rounds = std::atoi(v.c_str());
    } else if (a == "--clients") {
      counts.clear();
      for (size_t at = 0; at <= v.size();) {
        const size_t comma = std::min(v.find(',', at), v.size());
        counts.push_back(std::atoi(v.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else {
      return usage();
    }
  }
  char tmpl[] = "/tmp/tirn-fanout-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl, run = dir + "/run", state = dir + "/state";
  ::mkdir(run.c_str(), 0700);
  const std::string socket = run + "/tirn-devhost/server.sock";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(*e);
  env.push_back("XDG_RUNTIME_DIR=" + run);
  const std::vector<std::string> opts = {devhost, "--state", state, "--set", "TIRN_TERMINAL_MAX_SESSIONS=16"};

  auto withArgs = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = opts;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  auto keeper = e2e::Child::start({.argv = withArgs({"exec", "--", "sleep", "3600"}), .env = env});
  if (!keeper) {
    fmt::print(stderr, "fanout: {}\n", keeper.error().text());
    return 1;
  }
  std::vector<std::string> sessions;
  const auto until = Clock::now() + 20s;
  std::optional<Conn> setup;
  while (Clock::now() < until) {
    setup.emplace(socket);
    if (setup->ok() && setup->call("devhost.info", "")) break;
    setup.reset();
    std::this_thread::sleep_for(10ms);
  }
  int status = 0;
  for (int i = 0; setup && i < 15; ++i) {
    auto r = setup->call("terminal.create", R"({"cols":80,"rows":24,"shell":"/bin/sh"})");
    Created c;
    if (!r || !json::decode(*r, c)) break;
    const std::string data = base::base64Encode("exec cat\r");
    setup->call("terminal.write", params(c.SessionID, fmt::format(R"(,"data":"{}")", data)));
    sessions.push_back(c.SessionID);
  }
  if (sessions.size() != 15) {
    fmt::print(stderr, "fanout: could not open the sessions\n");
    status = 1;
  }
  double alone = 0;
  for (int n : counts) {
    if (status != 0) break;
    std::vector<std::vector<double>> ms(static_cast<size_t>(n));
    std::atomic<int> failed = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        if (!typeRounds(socket, sessions[static_cast<size_t>(i) % sessions.size()], i, rounds,
                        ms[static_cast<size_t>(i)]))
          ++failed;
      });
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
    const double median = percentile(all, 0.5);
    if (n == counts.front()) alone = median;
    fmt::print("clients {:4}: round trip median {:7.2f} ms, p90 {:7.2f} ms ({} round trips, {} clients failed){}\n", n,
               median, percentile(all, 0.9), all.size(), failed.load(),
               n == counts.front() ? "" : fmt::format(", {:.1f}x the first", median / alone));
    if (failed > 0) status = 1;
  }
  setup.reset();
  auto stop = e2e::Child::start({.argv = withArgs({"kill-server"}), .env = env});
  if (stop) stop->waitExited(20s);
  keeper->waitExited(20s);
  std::filesystem::remove_all(dir);
  return status;
}
