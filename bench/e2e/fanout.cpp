// tirn-e2e-fanout: many clients on one tirn-devhost server. Measures the
// keystroke round trip through the server (a write, then reads until its
// echo is seen) with one client alone and with many clients at once, as
// the typing tabs and terminals of one server do.
//
//   tirn-e2e-fanout [--devhost PATH] [--clients 1,200] [--rounds N] [--interval MS] [--poll]
//
// The server gets a runtime directory and state of its own. The plugin
// allows at most 16 sessions, so the clients share 15 sessions (one more
// is the `exec -- sleep` that keeps the server up), each running cat on a
// terminal with echo on; client i types into session i mod 15 a marker of
// its own ("<i.k>" and a carriage return) and reads the session's output
// from its cursor until the marker shows, as the devhost's bridges do: with
// reads the server holds until output comes (devhost.read), or, with
// --poll (for a server from before them), polling paced as the bridges
// paced their follower then (devhost/client/pacing.h).
// Between two keys a client goes on following its session that way, as an
// attached terminal does, and types its next key `--interval` ms after the
// last (100 by default, a fast typist; 0 types the next at once, which
// saturates the plugin and measures its throughput rather than a
// person's wait). Each client types one key first that is not counted (the
// session's cat may still be starting), then `--rounds` keys; the figure is
// the median (and 90th percentile) of all of them. With 200 clients each
// key competes with the writes of the others and the reads of 200
// followers at the plugin: what the server's scheduling and pipelining
// cost shows as the ratio to the figure alone.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "devhost/client/pacing.h"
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

std::string params(const std::string& session, std::string_view rest) {
  return fmt::format(R"({{"session_id":"{}"{}}})", session, rest);
}

std::optional<uint64_t> cursorOf(Conn& c, const std::string& session) {
  auto r = c.call("terminal.read", params(session, ""));
  Output o;
  if (!r || !json::decode(*r, o)) return std::nullopt;
  return o.Cursor;
}

// Reads that wait at the server for output (devhost.read), unless --poll.
bool gWait = true;

// A read of the session's output from `cursor`; with gWait, one that waits
// up to `wait` for output.
std::optional<std::string> readFrom(Conn& c, const std::string& session, uint64_t cursor,
                                    std::chrono::milliseconds wait) {
  if (!gWait || wait.count() <= 0)
    return c.call("terminal.read", params(session, fmt::format(R"(,"cursor":{})", cursor)));
  return c.call("devhost.read", params(session, fmt::format(R"(,"cursor":{},"wait_ms":{})", cursor, wait.count())));
}

// One key's round trip: writes the marker and reads until its echo shows.
bool typeOne(Conn& c, const std::string& session, const std::string& marker, uint64_t& cursor) {
  const auto start = Clock::now();
  const std::string data = base::base64Encode(marker + "\r");
  if (!c.call("terminal.write", params(session, fmt::format(R"(,"data":"{}")", data)))) return false;
  std::string seen;
  devhost::Pacer pacer;
  for (;;) {
    auto r = readFrom(c, session, cursor, 2000ms);
    Output o;
    if (!r || !json::decode(*r, o)) return false;
    cursor = o.Cursor;
    seen += o.Data.bytes;
    if (seen.contains(marker)) return true;
    if (seen.size() > 4096) seen.erase(0, seen.size() - 64);
    if (!gWait) std::this_thread::sleep_for(std::chrono::milliseconds(pacer.after(false, o.Data.bytes.size())));
    if (Clock::now() - start > 30s) return false;
  }
}

// Follows the session as an attached terminal does until `until`.
bool followUntil(Conn& c, const std::string& session, uint64_t& cursor, Clock::time_point until) {
  devhost::Pacer pacer;
  while (Clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    auto r = readFrom(c, session, cursor, left);
    Output o;
    if (!r || !json::decode(*r, o)) return false;
    cursor = o.Cursor;
    if (gWait) continue;
    const std::chrono::milliseconds wait(pacer.after(false, o.Data.bytes.size()));
    std::this_thread::sleep_for(std::min(wait, left));
  }
  return true;
}

// One client's keys; false on a failure.
// The clients' keys are spread over the interval (`offset` is this one's
// place in it), as people do not type in step.
bool typeRounds(const std::string& socket, const std::string& session, int client, int rounds,
                std::chrono::milliseconds interval, std::chrono::milliseconds offset, std::vector<double>& ms) {
  Conn c(socket);
  if (!c.ok()) return false;
  auto cursor = cursorOf(c, session);
  if (!cursor || !followUntil(c, session, *cursor, Clock::now() + offset)) return false;
  for (int k = 0; k <= rounds; ++k) {
    const auto start = Clock::now();
    if (!typeOne(c, session, fmt::format("<{}.{}>", client, k), *cursor)) return false;
    if (k > 0) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (interval.count() > 0 && !followUntil(c, session, *cursor, start + interval)) return false;
  }
  return true;
}

// The server's and its plugin's processes, from the "server started" line
// of its log.
std::pair<pid_t, pid_t> serverPids(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.contains("msg=\"server started\"")) continue;
    auto value = [&](const std::string& key) {
      const size_t at = line.find(" " + key + "=");
      return at == std::string::npos ? 0 : std::stoi(line.substr(at + key.size() + 2));
    };
    return {value("pid"), value("plugin_pid")};
  }
  return {0, 0};
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int usage() {
  fmt::print(stderr,
             "usage: tirn-e2e-fanout [--devhost PATH] [--clients 1,200] [--rounds N] [--interval MS] [--poll]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string devhost = TIRN_BINARY_DIR "/tirn-devhost";
  std::vector<int> counts = {1, 200};
  int rounds = 20;
  std::chrono::milliseconds interval{100};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--poll") {
      gWait = false;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--devhost") {
      devhost = v;
    } else if (a == "--rounds") {
      rounds = std::stoi(v);
    } else if (a == "--interval") {
      interval = std::chrono::milliseconds(std::stoi(v));
    } else if (a == "--clients") {
      counts.clear();
      for (size_t at = 0; at <= v.size();) {
        const size_t comma = std::min(v.find(',', at), v.size());
        counts.push_back(std::stoi(v.substr(at, comma - at)));
        at = comma + 1;
      }
    } else {
      return usage();
    }
  }
  auto server = e2e::PrivateServer::start(devhost, "fanout");
  if (!server) {
    fmt::print(stderr, "fanout: {}\n", server.error().text());
    return 1;
  }
  Conn* setup = &server->conn();
  const std::string socket = server->socket(), state = server->state();
  std::vector<std::string> sessions;
  int status = 0;
  for (int i = 0; i < 15; ++i) {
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
  const auto [serverPid, pluginPid] = serverPids(state + "/server.log");
  double alone = 0;
  for (int n : counts) {
    if (status != 0) break;
    const int64_t server0 = e2e::cpuNs(serverPid).value_or(0), plugin0 = e2e::cpuNs(pluginPid).value_or(0);
    const int64_t calls0 = Conn::calls;
    const auto began = Clock::now();
    std::vector<std::vector<double>> ms(static_cast<size_t>(n));
    std::atomic<int> failed = 0;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        if (!typeRounds(socket, sessions[static_cast<size_t>(i) % sessions.size()], i, rounds, interval,
                        interval * i / n, ms[static_cast<size_t>(i)]))
          ++failed;
      });
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
    const double median = percentile(all, 0.5);
    if (n == counts.front()) alone = median;
    fmt::print(
        "clients {:4}, a key every {} ms: round trip median {:7.2f} ms, p90 {:7.2f} ms ({} round trips, {} clients "
        "failed){}\n",
        n, interval.count(), median, percentile(all, 0.9), all.size(), failed.load(),
        n == counts.front() ? "" : fmt::format(", {:.1f}x the first", median / alone));
    const double secs = std::chrono::duration<double>(Clock::now() - began).count();
    const auto calls = static_cast<double>(Conn::calls - calls0);
    const double serverUs = static_cast<double>(e2e::cpuNs(serverPid).value_or(0) - server0) / 1e3;
    const double pluginUs = static_cast<double>(e2e::cpuNs(pluginPid).value_or(0) - plugin0) / 1e3;
    fmt::print(
        "              {:.0f} requests in {:.1f} s ({:.0f}/s); CPU per request: server {:.1f} us, plugin {:.1f} us\n",
        calls, secs, calls / secs, serverUs / calls, pluginUs / calls);
    if (failed > 0) status = 1;
  }
  return status;
}
