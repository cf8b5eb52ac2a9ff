// links: tirn_test_support tirn_terminal
// The terminal side with several threads at once, mostly for the
// ThreadSanitizer run: shells that exit while their session is being closed
// (the waiter racing Close), many callers on one manager, and many callers
// on one history store.
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/tempdir.h"
#include "support/plugin_fixture.h"
#include "support/proc_probe.h"
#include "terminal/history.h"
#include "terminal/manager.h"

namespace terminal {
namespace {

constexpr int kThreads = 4;

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = host::TempDir::create("tirn-conc-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
  }
  // Room for every thread's sessions, sh as the shell, history on.
  std::unique_ptr<Manager> newManager() const {
    Options o;
    o.MaxSessions = 16;
    o.Shell = "/bin/sh";
    o.HomeDir = dir_->file("home");
    o.History.Dir = dir_->file("history");
    return Manager::New(o);
  }
  std::optional<host::TempDir> dir_;
};

// Reads until the end of output or `limit`; returns what came.
std::string drain(Manager& m, const Context& ctx, const std::string& client, const std::string& id) {
  std::string out;
  testsupport::eventually([&] {
    auto r = m.Read(ctx, client, id, std::nullopt, 0);
    if (!r) return true;  // closed or swept: nothing more to read
    out += r->data;
    return r->eof;
  });
  return out;
}

TEST_F(Concurrency, ShellsExitWhileTheirSessionsClose) {
  auto m = newManager();
  const auto ctx = Context::withTimeout(std::chrono::seconds(60));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string client = fmt::format("c{}", t);
      for (int round = 0; round < 8; ++round) {
        auto info = m->Create(ctx, client, "", 80, 24);
        if (!info) {
          ++failures;
          continue;
        }
        const auto w = m->Write(ctx, client, info->SessionID, fmt::format("echo done-{}-{}; exit\n", t, round));
        if (w.err) ++failures;
        if (round % 2 == 0) {
          // Close as soon as the exit is on its way: the waiter reaps while
          // Close kills and waits.
          if (!m->Close(ctx, client, info->SessionID)) ++failures;
          continue;
        }
        const std::string out = drain(*m, ctx, client, info->SessionID);
        if (!out.contains(fmt::format("done-{}-{}", t, round))) ++failures;
        if (!m->Close(ctx, client, info->SessionID)) ++failures;
      }
    });
  }
  // Meanwhile, descriptions and history of whatever is open.
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      for (const auto& s : m->List("")) (void)m->Attach(ctx, s.ClientID, s.SessionID, std::nullopt);
      (void)m->History().Query("c0", "", 0);
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(m->List("").empty());
  m->CloseAll();
  EXPECT_TRUE(testsupport::eventually([] { return testsupport::childrenOf(::getpid()).empty(); }));
}

TEST_F(Concurrency, CloseAllWhileShellsExit) {
  auto m = newManager();
  const auto ctx = Context::withTimeout(std::chrono::seconds(60));
  for (int i = 0; i < 8; ++i) {
    auto info = m->Create(ctx, "a", "", 80, 24);
    ASSERT_TRUE(info) << info.error().text();
    // Half of them leave by themselves, some of those just as CloseAll runs.
    if (i % 2 == 0) {
      ASSERT_FALSE(m->Write(ctx, "a", info->SessionID, "exit\n").err);
    }
  }
  // Requests reach the manager one at a time, but the waiters do not wait
  // for them: descriptions run beside the reaping.
  std::atomic<bool> stop{false};
  std::thread lister([&] {
    while (!stop) (void)m->List("a");
  });
  m->CloseAll();
  stop = true;
  lister.join();
  EXPECT_TRUE(m->List("").empty());
  EXPECT_TRUE(testsupport::eventually([] { return testsupport::childrenOf(::getpid()).empty(); }));
}

TEST_F(Concurrency, HistoryStoreUnderManyCallers) {
  HistoryOptions o;
  o.Dir = dir_->file("history");
  o.MaxEntries = 50;
  History h(o);
  constexpr int kAppends = 300;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string client = fmt::format("c{}", t);
      const std::string mine = fmt::format("t-{:016x}", t);
      const std::string theirs = fmt::format("t-{:016x}", (t + 1) % kThreads);
      for (int i = 0; i < kAppends; ++i) {
        EXPECT_TRUE(h.Append(mine, client, fmt::format("input {}\n", i), base::now()));
        if (i % 7 == 0) {
          EXPECT_TRUE(h.Query(client, "", 0));
        }
        // Another thread's session: refused while owned, empty before.
        if (i % 11 == 0) {
          auto q = h.Query(client, theirs, 0);
          EXPECT_TRUE(q || q.error().is(ErrNotOwner));
        }
        if (i % 13 == 0) {
          EXPECT_TRUE(h.Flush());
        }
        (void)h.Status();
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(h.Flush());
  EXPECT_EQ(h.Status().LastError, "");
  // Every record reached its file whole, with its newest entries.
  History fresh(o);
  for (int t = 0; t < kThreads; ++t) {
    auto q = fresh.Query(fmt::format("c{}", t), fmt::format("t-{:016x}", t), 200);
    ASSERT_TRUE(q) << q.error().text();
    ASSERT_EQ(q->size(), 50u);
    EXPECT_EQ(q->front().Seq, static_cast<uint64_t>(kAppends));
    EXPECT_EQ(q->front().Data, fmt::format("input {}\n", kAppends - 1));
  }
}

}  // namespace
}  // namespace terminal
