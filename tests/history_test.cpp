// links: tirn_terminal
// The history store's records: settings, absent and disabled stores,
// truncation, entry bounds, session id checks, ownership, query order and
// limits, clearing, and the sticky last error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "history_fixture.h"
#include "terminal/history.h"
#include "terminal/history_store.h"
#include "terminal/types.h"

namespace {

using namespace historytest;
using namespace std::chrono_literals;
using terminal::History;
using terminal::HistoryOptions;

TEST(HistoryOptions, DefaultsAndBounds) {
  struct Case {
    HistoryOptions in;
    int64_t entries, bytes, sessions;
    base::Duration debounce;
  };
  const std::vector<Case> cases = {
      {{}, 200, 4096, 50, 250ms},
      {{"d", -1, -1, -1, false, base::Duration(-5)}, 200, 4096, 50, 250ms},
      {{"d", 1, 1, 1, false, 1ns}, 1, 1, 1, 1ns},
      {{"d", 1000, 65536, 500, false, 1h}, 1000, 65536, 500, 1h},
      {{"d", 1001, 65537, 501, false, 24h}, 1000, 65536, 500, 24h},
  };
  for (const auto& c : cases) {
    const HistoryOptions o = terminal::normalizeHistoryOptions(c.in);
    EXPECT_EQ(o.MaxEntries, c.entries);
    EXPECT_EQ(o.MaxEntryBytes, c.bytes);
    EXPECT_EQ(o.MaxSessions, c.sessions);
    EXPECT_EQ(o.Debounce, c.debounce);
    EXPECT_EQ(o.Dir, c.in.Dir);
    EXPECT_EQ(o.Disabled, c.in.Disabled);
  }
  // The store keeps the normalised copy.
  const History h({" /x ", 5000, 0, 7, true, {}});
  const HistoryOptions o = h.Options();
  EXPECT_EQ(o.Dir, " /x ");
  EXPECT_EQ(o.MaxEntries, 1000);
  EXPECT_EQ(o.MaxEntryBytes, 4096);
  EXPECT_EQ(o.MaxSessions, 7);
  EXPECT_TRUE(o.Disabled);
  EXPECT_EQ(o.Debounce, 250ms);
}

TEST(History, OffAndDisabledStoresDoNothing) {
  TempDir dir;
  History off;  // history off: no options at all
  History disabled({dir.path(), 0, 0, 0, true, {}});
  History blank({" \t ", 0, 0, 0, false, {}});
  for (History* h : {&off, &disabled, &blank}) {
    SCOPED_TRACE(h == &off ? "off" : h->Options().Dir);
    EXPECT_FALSE(h->Enabled());
    EXPECT_TRUE(h->Append(kID1, "alice", "ls\n", at(kT0)));
    EXPECT_TRUE(h->Append("not an id", "alice", "ls\n", at(kT0)));
    auto q = h->Query("alice", kID1, 0);
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->empty());
    const auto c = h->Clear("alice", "");
    EXPECT_EQ(c.Sessions, 0);
    EXPECT_EQ(c.Entries, 0);
    EXPECT_FALSE(c.Err);
    EXPECT_TRUE(h->Flush());
    EXPECT_TRUE(h->Close());
    EXPECT_EQ(h->Status().LastError, "");
    EXPECT_EQ(h->RecordCount(), 0u);
  }
  EXPECT_EQ(off.Options().MaxEntries, 0);
  EXPECT_EQ(off.Status().Dir, "");
  EXPECT_EQ(off.Status().LastError, "");
  EXPECT_EQ(blank.Status().Dir, " \t ");
  EXPECT_TRUE(listNames(dir.path()).empty());
  EXPECT_TRUE(History({" /x "}).Enabled());
}

TEST(History, TruncatesChunksAtMaxEntryBytes) {
  TempDir dir;
  Store s(dir / "h", {.MaxEntryBytes = 8});
  ASSERT_TRUE(s.append(kID1, "12345678", at(kT0)));
  ASSERT_TRUE(s.append(kID1, "123456789", at(kT0, 1)));
  const auto got = s.query(kID1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Data, "12345678");  // newest first
  EXPECT_EQ(got[0].OriginalBytes, 9);
  EXPECT_TRUE(got[0].Truncated);
  EXPECT_EQ(got[1].Data, "12345678");
  EXPECT_EQ(got[1].OriginalBytes, 8);
  EXPECT_FALSE(got[1].Truncated);
  EXPECT_EQ(got[0].SessionID, kID1);
  EXPECT_EQ(got[0].ClientID, "alice");
  EXPECT_EQ(got[0].Seq, 2u);
  EXPECT_TRUE(base::sameInstant(got[0].At, at(kT0, 1)));
}

TEST(History, KeepsTheNewestMaxEntriesWithoutRenumbering) {
  TempDir dir;
  Store s(dir.path());
  for (int i = 1; i <= 201; ++i) ASSERT_TRUE(s.append(kID1, "x", at(kT0, i)));
  const auto entries = s.record(kID1).entries;
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().Seq, 2u);
  EXPECT_EQ(entries.back().Seq, 201u);
  EXPECT_EQ(s.record(kID1).lastSeq, 201u);
}

TEST(History, EmptyDataIsIgnoredBeforeAnyCheck) {
  TempDir dir;
  Store s(dir.path());
  EXPECT_TRUE(s.append("../../etc/passwd", "", at(kT0)));
  EXPECT_TRUE(s.append(kID1, "", at(kT0)));
  EXPECT_EQ(s->RecordCount(), 0u);
  EXPECT_EQ(s.storageError(), "");
}

TEST(History, SessionIDShapeGuardsEveryOperation) {
  const std::vector<std::string> bad = {
      "",  // only Query and Clear treat empty as "all sessions"
      "t-0123456789ABCDEF",
      "t-0123456789abcde",
      "t-0123456789abcdef0",
      "T-0123456789abcdef",
      "t_0123456789abcdef",
      "t-0123456789abcdeg",
      "t-0123456789abcdef\n",
      "../t-0123456789abcdef",
      "t-01234567/9abcdef",
  };
  for (const std::string& id : bad) {
    SCOPED_TRACE(id);
    TempDir dir;
    Store s(dir.path());
    const std::string want = "terminal: 参数非法: 会话 id 形状非法: " + base::quote(id);
    if (!id.empty()) {
      auto q = s->Query("alice", id, 0);
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().text(), want);
      EXPECT_TRUE(q.error().is(terminal::ErrInvalidArgument));
      const auto c = s->Clear("alice", id);
      EXPECT_EQ(c.Err.text(), want);
      EXPECT_EQ(s.storageError(), "");  // neither is recorded
    }
    auto a = s.append(id, "ls\n", at(kT0));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), want);
    EXPECT_TRUE(a.error().is(terminal::ErrInvalidArgument));
    EXPECT_EQ(s.storageError(), want);
    EXPECT_TRUE(listNames(dir.path()).empty());
  }
}

TEST(History, AppendOwnerMismatchIsRefusedAndStaysInStatus) {
  TempDir dir;
  Store s(dir.path());
  ASSERT_TRUE(s.append(kID1, "one", at(kT0)));
  auto r = s.append(kID1, "two", at(kT0 + 1), "bob");
  ASSERT_FALSE(r);
  const std::string want = R"(terminal: 会话不属于当前调用方: 历史归属 "alice" 与写入方 "bob" 不一致)";
  EXPECT_EQ(r.error().text(), want);
  EXPECT_TRUE(r.error().is(terminal::ErrNotOwner));
  EXPECT_EQ(s.query(kID1).size(), 1u);
  // Later successes leave the recorded failure in place.
  ASSERT_TRUE(s.append(kID1, "three", at(kT0 + 2)));
  ASSERT_TRUE(s->Flush());
  s.query();
  EXPECT_EQ(s.storageError(), want);
  EXPECT_EQ(s->Status().Dir, dir.path());
}

TEST(History, QueryOrdersNewestFirstWithTieBreaks) {
  TempDir dir;
  Store s(dir.path());
  ASSERT_TRUE(s.append(kID2, "a", at(kT0)));      // kID2 seq 1
  ASSERT_TRUE(s.append(kID1, "b", at(kT0)));      // kID1 seq 1
  ASSERT_TRUE(s.append(kID2, "c", at(kT0)));      // kID2 seq 2
  ASSERT_TRUE(s.append(kID1, "d", at(kT0, 5)));   // kID1 seq 2, the newest
  ASSERT_TRUE(s.append(kID1, "e", at(kT0 - 1)));  // kID1 seq 3, the oldest
  std::vector<std::string> order;
  for (const auto& e : s.query()) order.push_back(e.Data);
  EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "c", "a", "e"}));
}

TEST(History, QueryLimits) {
  TempDir dir;
  Store s(dir.path());
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(s.append(kID1, "x", at(kT0, i)));
    ASSERT_TRUE(s.append(kID2, "y", at(kT0, i)));
  }
  const std::vector<std::pair<int64_t, size_t>> cases = {{0, 50}, {-5, 50}, {1, 1}, {7, 7}, {200, 200}, {1000, 200}};
  for (auto [limit, want] : cases) {
    SCOPED_TRACE(limit);
    const auto got = s.query("", limit);
    ASSERT_EQ(got.size(), want);
    EXPECT_EQ(got.front().At.nsec, 149);  // the newest ones are kept
  }
  EXPECT_EQ(s.query(kID1, 1000).size(), 150u);
}

TEST(History, QueryAndClearRespectOwners) {
  TempDir dir;
  Store s(dir.path());
  ASSERT_TRUE(s.append(kID1, "alice's", at(kT0)));
  ASSERT_TRUE(s.append(kID2, "bob's", at(kT0), "bob"));
  ASSERT_TRUE(s.append(kID2, "bob's again", at(kT0 + 1), "bob"));
  const std::string want = R"(terminal: 会话不属于当前调用方: 历史属于 "alice")";

  auto q = s->Query("bob", kID1, 0);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text(), want);
  EXPECT_TRUE(q.error().is(terminal::ErrNotOwner));
  const auto mine = s.query("", 0, "bob");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].Data, "bob's again");

  auto c = s->Clear("bob", kID1);
  EXPECT_EQ(c.Err.text(), want);
  EXPECT_EQ(c.Sessions, 0);
  EXPECT_EQ(c.Entries, 0);
  EXPECT_EQ(s.storageError(), "");  // refusals are not storage failures

  c = s->Clear("bob", "");
  EXPECT_FALSE(c.Err);
  EXPECT_EQ(c.Sessions, 1);
  EXPECT_EQ(c.Entries, 2);
  EXPECT_EQ(s.query(kID1).size(), 1u);
  EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{fileName(kID1)}));
}

TEST(History, LookupOfAnUnknownSessionKeepsNothing) {
  TempDir dir;
  Store s(dir.path());
  ASSERT_TRUE(s.append(kID1, "x", at(kT0)));  // a record with an entry and an owner
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(s.query(kID3).empty());
    const auto c = s->Clear("alice", kID3);
    EXPECT_EQ(c.Sessions, 0);
    EXPECT_EQ(c.Entries, 0);
    EXPECT_FALSE(c.Err);
  }
  EXPECT_EQ(s->RecordCount(), 1u);
  EXPECT_EQ(s.query(kID1).size(), 1u);
  EXPECT_EQ(s.query().size(), 1u);
  ASSERT_TRUE(s->Flush());
  EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{fileName(kID1)}));

  // The record comes with the first input, stamped with that time.
  s.clock = at(kT0 + 60);
  ASSERT_TRUE(s.append(kID3, "y", at(kT0 + 60), "bob"));
  EXPECT_TRUE(base::sameInstant(s.record(kID3).createdAt, at(kT0 + 60)));
  EXPECT_EQ(s.query(kID3, 0, "bob").size(), 1u);
}

TEST(History, LookupKeepsTheRecordOfAFileEvenWithoutEntriesOrOwner) {
  TempDir dir;
  writeText(dir / fileName(kID2), *terminal::encodeHistoryDoc(1, kID2, "", "2026-12-30T11:00:00+08:00", "", {}));
  Store s(dir.path());
  EXPECT_TRUE(s.query(kID2).empty());
  ASSERT_TRUE(s->Record(kID2).has_value());
  EXPECT_TRUE(s.record(kID2).persisted);
  EXPECT_EQ(s->RecordCount(), 1u);
}

TEST(History, ClearForgetsTheRecordAndItsFile) {
  TempDir dir;
  Store s(dir.path());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.append(kID1, "x", at(kT0 + i)));
  ASSERT_TRUE(s.append(kID2, "y", at(kT0)));
  const auto c = s->Clear("alice", kID1);
  EXPECT_FALSE(c.Err);
  EXPECT_EQ(c.Sessions, 1);
  EXPECT_EQ(c.Entries, 3);
  EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{fileName(kID2)}));
  ASSERT_TRUE(s.append(kID1, "again", at(kT0 + 10), "bob"));  // a new record, a new owner
  const auto got = s.query(kID1, 0, "bob");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Seq, 1u);
}

}  // namespace
