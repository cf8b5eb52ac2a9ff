// The soak: sixteen sessions whose shells print without pause, and a host
// that reads, writes, attaches and lists at full speed, with a whole round
// of requests in flight at a time, for TIRN_SOAK_SECONDS. Afterwards the
// plugin holds as many descriptors and threads as it did after start-up and
// about as much memory; tirn.shutdown leaves no shell behind; every answer
// came in the order of its request and every read carried on exactly where
// the one before it ended.
//
// Not part of ./dev test (the presets exclude it, and it skips without the
// variable): ./dev soak [SECONDS] runs it on the release build.
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/strings.h"
#include "support/plugin_fixture.h"
#include "support/proc_probe.h"
#include "support/terminal_calls.h"

namespace {

using testsupport::callOK;
using testsupport::jsonString;
using testsupport::num;
using testsupport::str;

constexpr int kSessions = 16;
// What the plugin may keep of the memory it used, once the sessions are
// gone: allocator caches, not a leak of the soak's scale (millions of
// requests).
constexpr int64_t kMemorySlackKB = int64_t{16} * 1024;
// Under a sanitizer the runtime keeps freed memory in quarantine and runs
// threads of its own, so only descriptors, order and shells are compared.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Prints a counter line and keeps it in the test's XML output.
void report(const std::string& key, int64_t value) {
  ::testing::Test::RecordProperty(key, std::to_string(value));
  fmt::print("soak: {} = {}\n", key, value);
}

struct Probe {
  int fds, threads;
  int64_t rss;
};

Probe probe(pid_t pid) { return {testsupport::openFDs(pid), testsupport::threadCount(pid), testsupport::rssKB(pid)}; }

struct Tracked {
  std::string id, client;
  int64_t pid = 0;
  uint64_t cursor = 0;  // where the next live read must start
  int64_t bytes = 0;
  bool echoed = false;  // some typed line came back through the shell
  std::string recent;   // the end of the output, to find the echoes in
};

// The shell program: prints a numbered line without pause, and answers each
// typed line it picks up.
constexpr const char* kProducer =
    "stty -echo; i=0; while :; do i=$((i+1)); echo \"soak $i\"; "
    "if read -r -t 0.001 l; then echo \"got $l\"; fi; done\n";

TEST(Soak, SixteenBusySessionsUnderAFullSpeedHost) {
  const char* setting = std::getenv("TIRN_SOAK_SECONDS");
  if (setting == nullptr) GTEST_SKIP() << "the soak runs through ./dev soak (TIRN_SOAK_SECONDS)";
  const auto duration = std::chrono::seconds(std::max<int64_t>(5, base::parseInt64(setting).value_or(0)));
  auto state = host::TempDir::create("tirn-soak-");
  ASSERT_TRUE(state);
  host::Plugin p = testsupport::startReady(
      testsupport::baseEnv(state->path(), {"TIRN_TERMINAL_MAX_SESSIONS=16", "TIRN_TERMINAL_SHELL=/bin/bash"}));
  callOK(p, "tirn.ping");
  const Probe start = probe(p.pid());

  std::vector<Tracked> sessions;
  for (int i = 0; i < kSessions; ++i) {
    const std::string client = i % 2 == 0 ? "alice" : "bob";
    const auto s = testsupport::createSession(p, client, "/bin/bash");
    sessions.push_back({s.id, client, s.pid});
    testsupport::typeText(p, client, s.id, kProducer);
  }

  // One round: for every session a read, a typed line, and every fourth
  // round an attach and a list; all sent before the first answer is read.
  enum class Kind { Read, Write, Attach, List };
  struct Sent {
    std::string id;
    Kind kind;
    size_t session;
  };
  int64_t requests = 0, rounds = 0;
  std::optional<int64_t> warmRSS;
  const auto begin = std::chrono::steady_clock::now();
  const auto warm = begin + duration / 4;  // the replay tails are full by then
  while (std::chrono::steady_clock::now() - begin < duration) {
    std::vector<Sent> sent;
    const auto send = [&](const char* method, std::string params, Kind kind, size_t i) {
      auto req = p.newRequest(method, std::move(params));
      ASSERT_TRUE(p.send(req));
      sent.push_back({req.ID, kind, i});
    };
    for (size_t i = 0; i < sessions.size(); ++i) {
      const auto& s = sessions[i];
      const std::string who = "{\"session_id\":" + jsonString(s.id) + ",\"client_id\":" + jsonString(s.client);
      send("terminal.read", who + "}", Kind::Read, i);
      send("terminal.write", who + ",\"data\":\"" + base::base64Encode(fmt::format("typed-{}\n", rounds)) + "\"}",
           Kind::Write, i);
      if (rounds % 4 == 0) {
        send("terminal.attach", who + "}", Kind::Attach, i);
        send("terminal.list", "{\"client_id\":" + jsonString(s.client) + "}", Kind::List, i);
      }
    }
    for (const auto& want : sent) {
      auto resp = p.readResponse();
      ASSERT_TRUE(resp) << resp.error().text();
      ASSERT_EQ(resp->ID, want.id) << "answered out of order";
      ASSERT_FALSE(resp->Error) << pluginapi::errorText(resp->Error);
      json::Value r;
      ASSERT_TRUE(json::decode(resp->Result.text, r));
      Tracked& s = sessions[want.session];
      switch (want.kind) {
        case Kind::Read: {
          auto data = base::base64Decode(str(r, "data"));
          ASSERT_TRUE(data);
          ASSERT_EQ(num(r, "bytes"), static_cast<int64_t>(data->size()));
          ASSERT_FALSE(testsupport::flag(r, "replay"));
          ASSERT_FALSE(testsupport::flag(r, "eof"));
          ASSERT_EQ(std::stoull(r.find("cursor")->text), s.cursor + data->size()) << "a read skipped output";
          s.cursor += data->size();
          s.bytes += static_cast<int64_t>(data->size());
          s.recent += *data;
          if (s.recent.size() > 4096) s.recent.erase(0, s.recent.size() - 4096);
          s.echoed = s.echoed || s.recent.contains("got typed-");
          break;
        }
        case Kind::Write: ASSERT_GT(num(r, "written"), 0); break;
        case Kind::Attach: ASSERT_EQ(std::stoull(r.find("cursor")->text), s.cursor); break;
        case Kind::List: ASSERT_EQ(num(r, "count"), kSessions / 2); break;
      }
      ++requests;
    }
    ++rounds;
    if (!warmRSS && std::chrono::steady_clock::now() >= warm) warmRSS = testsupport::rssKB(p.pid());
  }
  const Probe busy = probe(p.pid());
  report("seconds", duration.count());
  report("requests", requests);
  int64_t total = 0;
  for (const auto& s : sessions) {
    EXPECT_GT(s.bytes, 0) << s.id;
    EXPECT_TRUE(s.echoed) << s.id << " never answered a typed line";
    total += s.bytes;
  }
  report("output_bytes_read", total);
  report("rss_kb_after_start", start.rss);
  report("rss_kb_after_warm_up", warmRSS.value_or(-1));
  report("rss_kb_at_the_end", busy.rss);
  if (!kSanitized) {
    EXPECT_LT(busy.rss - warmRSS.value_or(busy.rss), kMemorySlackKB) << "memory grew while the load was steady";
  }

  // Closed, the sessions give back their descriptors, threads and memory.
  for (const auto& s : sessions)
    callOK(p, "terminal.close", "{\"session_id\":" + jsonString(s.id) + ",\"client_id\":" + jsonString(s.client) + "}");
  for (const char* client : {"alice", "bob"})
    callOK(p, "terminal.history.clear", std::string("{\"client_id\":\"") + client + "\"}");
  EXPECT_TRUE(testsupport::eventually([&] {
    const Probe now = probe(p.pid());
    return now.fds == start.fds && (kSanitized || now.threads == start.threads);
  })) << "descriptors "
      << testsupport::openFDs(p.pid()) << " (were " << start.fds << "), threads " << testsupport::threadCount(p.pid())
      << " (were " << start.threads << ")";
  const Probe closed = probe(p.pid());
  report("fds_after_start", start.fds);
  report("fds_after_close", closed.fds);
  report("threads_after_start", start.threads);
  report("threads_busy", busy.threads);
  report("threads_after_close", closed.threads);
  report("rss_kb_after_close", closed.rss);
  if (!kSanitized) {
    EXPECT_LT(closed.rss - start.rss, kMemorySlackKB);
  }

  // Shutdown closes what is still open; no shell outlives the plugin.
  for (int i = 0; i < 4; ++i) {
    const auto s = testsupport::createSession(p, "alice", "/bin/bash");
    sessions.push_back({s.id, "alice", s.pid});
    testsupport::typeText(p, "alice", s.id, kProducer);
  }
  auto st = p.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << p.stderrText();
  for (const auto& s : sessions) {
    EXPECT_FALSE(testsupport::alive(static_cast<pid_t>(s.pid))) << s.id;
    EXPECT_TRUE(testsupport::processesWithEnv("TIRN_TERMINAL_SESSION=" + s.id).empty()) << s.id;
  }
  EXPECT_EQ(p.stderrText().find("Sanitizer"), std::string::npos) << p.stderrText();
}

}  // namespace
