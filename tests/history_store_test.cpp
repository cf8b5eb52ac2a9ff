// links: tirn_terminal
// History files on real temporary directories with a hand-moved clock: the
// byte layout, modes, loading and its messages, write pacing and flushing,
// the one-time scan, pruning, and writes the file system refuses.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "history_fixture.h"
#include "terminal/history.h"
#include "terminal/history_store.h"
#include "terminal/types.h"

namespace {

using namespace historytest;
using namespace std::chrono_literals;
using terminal::HistoryEntryDoc;

// A valid file for `id` owned by `client` with `n` one-byte entries.
std::string docWith(const std::string& id, const std::string& client, int n, const std::string& updated = "") {
  std::vector<HistoryEntryDoc> entries;
  for (int i = 1; i <= n; ++i)
    entries.push_back({static_cast<uint64_t>(i), "2026-12-30T11:44:08+08:00", base::base64Encode("x"), 1, false});
  return *terminal::encodeHistoryDoc(1, id, client, "2026-12-30T11:00:00+08:00", updated, std::move(entries));
}

std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : listNames(dir))
    if (n.starts_with(".session-")) out.push_back(n);
  return out;
}

void setModTime(const std::string& path, int64_t unixSec) {
  const timespec ts[2] = {{unixSec, 0}, {unixSec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

size_t entriesInFile(const std::string& path) {
  terminal::HistorySessionDoc doc;
  EXPECT_TRUE(json::decode(readFile(path), doc)) << path;
  return doc.Entries.size();
}

constexpr const char* kLayout = R"({
  "version": 1,
  "session_id": "t-0123456789abcdef",
  "client_id": "alice",
  "created_at": "2026-12-30T11:44:08+08:00",
  "updated_at": "2026-12-30T11:44:08.2+08:00",
  "entries": [
    {
      "seq": 1,
      "at": "2026-12-30T11:44:08.12+08:00",
      "data": "cHdkDQ==",
      "original_bytes": 4,
      "truncated": false
    },
    {
      "seq": 2,
      "at": "2026-12-30T11:44:08.2+08:00",
      "data": "bHMgLWxh",
      "original_bytes": 7,
      "truncated": true
    }
  ]
}
)";

TEST(HistoryFiles, LayoutModesAndReadBack) {
  TempDir tmp;
  const std::string dir = tmp / "state/history";  // parents are made too
  Store s(dir, {.MaxEntryBytes = 6});
  ASSERT_TRUE(s.append(kID1, "pwd\r", at(kT0, 120000000)));
  ASSERT_TRUE(s.append(kID1, "ls -la\r", at(kT0, 200000000)));  // inside the window: memory only
  ASSERT_TRUE(s->Flush());

  const std::string path = dir + "/" + fileName(kID1);
  EXPECT_EQ(readFile(path), kLayout);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(listNames(dir), (std::vector<std::string>{fileName(kID1)}));

  Store fresh(dir, {.MaxEntryBytes = 6});
  const auto before = s.query(kID1);
  const auto after = fresh.query(kID1);
  ASSERT_EQ(after.size(), 2u);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].SessionID, before[i].SessionID);
    EXPECT_EQ(after[i].ClientID, before[i].ClientID);
    EXPECT_EQ(after[i].Seq, before[i].Seq);
    EXPECT_EQ(base::formatRFC3339(after[i].At), base::formatRFC3339(before[i].At));
    EXPECT_EQ(after[i].Data, before[i].Data);
    EXPECT_EQ(after[i].OriginalBytes, before[i].OriginalBytes);
    EXPECT_EQ(after[i].Truncated, before[i].Truncated);
  }
  // The loaded owner holds: another client cannot write to it.
  EXPECT_FALSE(fresh.append(kID1, "x", at(kT0 + 10), "bob"));
  ASSERT_TRUE(fresh.append(kID1, "x", at(kT0 + 10)));
  EXPECT_EQ(fresh.query(kID1).front().Seq, 3u);
}

TEST(HistoryFiles, EmptyRecordAndZeroTimes) {
  terminal::HistorySession rec;
  rec.sessionID = kID1;
  EXPECT_EQ(*terminal::HistoryFiles::encode(rec), R"({
  "version": 1,
  "session_id": "t-0123456789abcdef",
  "client_id": "",
  "created_at": "",
  "updated_at": "",
  "entries": []
}
)");

  // "" loads as the zero time and is written back as "".
  TempDir dir;
  std::string text = docWith(kID1, "", 0);
  writeText(dir / fileName(kID1), text.replace(text.find("2026-12-30T11:00:00+08:00"), 25, ""));
  Store s(dir.path());
  ASSERT_TRUE(s.append(kID1, "x", at(kT0)));  // no creation time, so no pacing from the file
  text = readFile(dir / fileName(kID1));
  EXPECT_NE(text.find(R"("created_at": "",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("client_id": "alice",)"), std::string::npos) << text;  // the first writer claims it
}

TEST(HistoryFiles, DirectoryModeIsTightenedOnEveryWrite) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  Store s(tmp.path());
  ASSERT_TRUE(s.append(kID1, "x", at(kT0)));
  EXPECT_EQ(modeOf(tmp.path()), 0700u);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  ASSERT_TRUE(s.append(kID1, "y", at(kT0 + 1)));
  EXPECT_EQ(modeOf(tmp.path()), 0700u);
}

TEST(HistoryFiles, WritesArePacedByDebounce) {
  TempDir dir;
  Store s(dir.path());
  const std::string path = dir / fileName(kID1);
  const base::Time t0 = at(kT0);
  ASSERT_TRUE(s.append(kID1, "a", t0));  // the first write is immediate
  EXPECT_EQ(entriesInFile(path), 1u);

  s.clock = t0.add(100ms);
  ASSERT_TRUE(s.append(kID1, "b", t0.add(100ms)));
  EXPECT_EQ(entriesInFile(path), 1u);
  EXPECT_TRUE(s.record(kID1).dirty);

  s.clock = t0.add(300ms);
  ASSERT_TRUE(s.append(kID1, "c", t0.add(300ms)));
  EXPECT_EQ(entriesInFile(path), 3u);

  // A burst, then silence: the tail waits for the next Flush.
  ASSERT_TRUE(s.append(kID1, "d", t0.add(350ms)));
  ASSERT_TRUE(s.append(kID1, "e", t0.add(400ms)));
  EXPECT_EQ(entriesInFile(path), 3u);
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(entriesInFile(path), 5u);
  EXPECT_FALSE(s.record(kID1).dirty);

  // A clock that stepped back defers too.
  ASSERT_TRUE(s.append(kID1, "f", t0));
  EXPECT_EQ(entriesInFile(path), 5u);
}

TEST(HistoryFiles, PacingOfALoadedRecordCountsFromItsUpdateTime) {
  TempDir dir;
  const std::string path = dir / fileName(kID1);
  writeText(path, docWith(kID1, "alice", 1, base::formatRFC3339(at(kT0))));
  Store s(dir.path());
  ASSERT_TRUE(s.append(kID1, "x", at(kT0).add(100ms)));
  EXPECT_EQ(entriesInFile(path), 1u);
  ASSERT_TRUE(s.append(kID1, "y", at(kT0).add(300ms)));
  EXPECT_EQ(entriesInFile(path), 3u);
}

TEST(HistoryFiles, LoadsEveryEntryBeyondMaxEntries) {
  TempDir dir;
  writeText(dir / fileName(kID1), docWith(kID1, "alice", 500));
  Store s(dir.path());
  EXPECT_EQ(s.query(kID1, 1000).size(), 200u);  // the query limit, not the load
  EXPECT_EQ(s.record(kID1).entries.size(), 500u);
  EXPECT_EQ(s.record(kID1).lastSeq, 500u);
  ASSERT_TRUE(s.append(kID1, "x", at(kT0 + 3600)));  // the next Append cuts to MaxEntries
  const auto entries = s.record(kID1).entries;
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().Seq, 302u);
  EXPECT_EQ(entries.back().Seq, 501u);
}

TEST(HistoryFiles, FilesThatFailToLoadAreReportedAndNeverOverwritten) {
  const std::string good = docWith(kID1, "alice", 1);
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    return s.replace(s.find(from), from.size(), to);
  };
  struct Case {
    std::string content;
    std::string want;  // after the path; a trailing "*" matches any rest
  };
  const std::vector<Case> cases = {
      {"{", "解析命令历史 PATH: *"},
      {edit(R"("seq": 1)", R"("seq": "1")"), "解析命令历史 PATH: *"},
      {edit(R"("version": 1)", R"("version": 2)"), "命令历史 PATH 版本 2 不受支持（期望 1）"},
      {edit(R"("version": 1,)", ""), "命令历史 PATH 版本 0 不受支持（期望 1）"},
      {edit(kID1, kID2), R"(命令历史 PATH 的 session_id="t-1111111111111111" 与文件名不符)"},
      {edit(R"("seq": 1)", R"("seq": 7)").replace(good.find("eA=="), 4, "eA="),
       "命令历史 PATH 第 7 条 data 不是合法 base64: *"},
      {edit(R"("at": "2026-12-30T11:44:08+08:00")", R"("at": "yesterday")"), "命令历史 PATH 第 1 条时间非法: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    const std::string path = dir / fileName(kID1);
    writeText(path, c.content);
    std::string want = c.want;
    want.replace(want.find("PATH"), 4, path);
    const bool prefixOnly = want.ends_with("*");
    if (prefixOnly) want.pop_back();
    auto matches = [&](const std::string& text) {
      return prefixOnly ? text.starts_with(want) && text.size() > want.size() : text == want;
    };

    Store s(dir.path());
    for (int i = 0; i < 2; ++i) {  // not cached: every naming operation fails the same way
      auto a = s.append(kID1, "x", at(kT0 + i));
      ASSERT_FALSE(a);
      EXPECT_TRUE(matches(a.error().text())) << a.error().text();
      EXPECT_FALSE(a.error().is(terminal::ErrInvalidArgument));
      auto q = s->Query("alice", kID1, 0);
      ASSERT_FALSE(q);
      EXPECT_TRUE(matches(q.error().text())) << q.error().text();
      EXPECT_TRUE(matches(s->Clear("alice", kID1).Err.text()));
    }
    EXPECT_TRUE(matches(s.storageError()));
    EXPECT_TRUE(s->Flush());
    EXPECT_EQ(readFile(path), c.content);
    EXPECT_FALSE(s->Record(kID1).has_value());
  }
}

TEST(HistoryFiles, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  // A store that blocked in open on the FIFO would hang here for good; the
  // alarm ends the test process instead.
  ::alarm(60);
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, const std::string& path)> make;
    bool scanLoadsIt;  // the scan skips directories by their type
  };
  const std::vector<Case> cases = {
      {"FIFO", [](auto&, auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, true},
      {"link to a FIFO",
       [](auto& dir, auto& path) {
         ASSERT_EQ(::mkfifo((dir + "/elsewhere").c_str(), 0600), 0);
         ASSERT_EQ(::symlink("elsewhere", path.c_str()), 0);
       },
       true},
      {"link to a device", [](auto&, auto& path) { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); }, true},
      {"directory", [](auto&, auto& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / fileName(kID1);
    c.make(dir.path(), path);
    const std::string want = "读取命令历史: read " + path + ": not a regular file";

    Store s(dir.path());
    auto q = s->Query("alice", kID1, 0);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().text(), want);
    EXPECT_EQ(s.storageError(), want);
    EXPECT_EQ(s->Clear("alice", kID1).Err.text(), want);
    auto a = s.append(kID1, "x", at(kT0));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), want);
    EXPECT_FALSE(s->Record(kID1).has_value());
    EXPECT_TRUE(s->Flush());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);  // left as it was
    EXPECT_FALSE(S_ISREG(st.st_mode));

    // At start-up the scan meets it like any file that fails to load.
    writeText(dir / fileName(kID2), docWith(kID2, "alice", 1));
    Store fresh(dir.path());
    auto all = fresh->Query("alice", "", 0);
    if (c.scanLoadsIt) {
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error().text(), want);
      EXPECT_EQ(fresh.query().size(), 0u);  // the scan stopped before the later file
    } else {
      ASSERT_TRUE(all) << all.error().text();
      EXPECT_EQ(all->size(), 1u);
    }
    EXPECT_EQ(fresh.query(kID2).size(), 1u);
  }
  ::alarm(0);
}

TEST(HistoryFiles, UnparsableRecordTimesLoadAsZero) {
  TempDir dir;
  std::string text = docWith(kID1, "alice", 1, "later");
  text.replace(text.find("2026-12-30T11:00:00+08:00"), 25, "soon");
  writeText(dir / fileName(kID1), text);
  Store s(dir.path());
  EXPECT_EQ(s.query(kID1).size(), 1u);
  EXPECT_TRUE(s.record(kID1).createdAt.isZero());
  EXPECT_TRUE(s.record(kID1).updatedAt.isZero());
}

TEST(HistoryFiles, ScanLoadsOnceSkipsStraysAndStopsAtABrokenFile) {
  TempDir dir;
  const std::string kA = "t-aaaaaaaaaaaaaaaa", kB = "t-bbbbbbbbbbbbbbbb", kC = "t-cccccccccccccccc";
  writeText(dir / fileName(kA), docWith(kA, "alice", 1));
  writeText(dir / fileName(kB), "not json");
  writeText(dir / fileName(kC), docWith(kC, "alice", 2));
  writeText(dir / "session-x.json", "not json either");  // wrong id shape: never loaded
  writeText(dir / ".session-abc.tmp", "junk");
  ASSERT_EQ(::mkdir((dir / fileName("t-0000000000000000")).c_str(), 0700), 0);

  Store s(dir.path());
  auto q = s->Query("alice", "", 0);
  ASSERT_FALSE(q);
  const std::string want = "解析命令历史 " + dir / fileName(kB) + ": ";
  EXPECT_TRUE(q.error().text().starts_with(want)) << q.error().text();
  EXPECT_TRUE(s.storageError().starts_with(want));

  // The scan is not repeated: what it reached stays, what it missed is
  // loaded only when named.
  auto again = s.query();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].SessionID, kA);
  EXPECT_EQ(s.query(kC).size(), 2u);
  EXPECT_EQ(s.query().size(), 3u);
  EXPECT_EQ(s->RecordCount(), 2u);
}

TEST(HistoryFiles, ScanOfAMissingDirectoryIsEmptyAndOfAFileFails) {
  TempDir dir;
  Store missing(dir / "nothing-here");
  EXPECT_TRUE(missing.query().empty());
  EXPECT_EQ(missing.storageError(), "");

  writeText(dir / "file", "");
  Store s(dir / "file");
  auto q = s->Query("alice", "", 0);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text(), "扫描命令历史目录: open " + dir / "file" + ": not a directory");
  EXPECT_EQ(s.storageError(), q.error().text());
}

TEST(HistoryFiles, PruningDeletesTheOldestFilesBeyondMaxSessions) {
  struct Case {
    int present;
    int deleted;
  };
  for (const Case c : {Case{50, 1}, Case{60, 11}}) {
    SCOPED_TRACE(c.present);
    TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < c.present; ++i) {
      // The oldest one is a stray of another id shape: counted all the same.
      const std::string name = i == 0 ? "session-x.json" : fileName(fmt::format("t-{:016x}", i));
      writeText(dir / name, "{}");
      setModTime(dir / name, kT0 - 10000 + i);
      names.push_back(name);
    }
    // Never counted nor deleted, however old.
    writeText(dir / ".session-old.tmp", "");
    setModTime(dir / ".session-old.tmp", 1);
    ASSERT_EQ(::mkdir((dir / fileName("t-ffffffffffffffff")).c_str(), 0700), 0);
    setModTime(dir / fileName("t-ffffffffffffffff"), 1);

    Store s(dir.path());
    ASSERT_TRUE(s.append(kID1, "x", at(kT0)));
    std::vector<std::string> want(names.begin() + c.deleted, names.end());
    want.emplace_back(".session-old.tmp");
    want.push_back(fileName(kID1));
    want.push_back(fileName("t-ffffffffffffffff"));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listNames(dir.path()), want);

    // Rewriting an existing file never prunes, even above the bound.
    writeText(dir / "session-y.json", "{}");
    setModTime(dir / "session-y.json", 1);
    ASSERT_TRUE(s.append(kID1, "y", at(kT0 + 1)));
    EXPECT_TRUE(fs::exists(dir / "session-y.json"));
  }
}

// What the entries of every session of alice look like, for comparing one
// store with another.
std::vector<std::string> shown(Store& s) {
  std::vector<std::string> out;
  for (const auto& e : s.query()) out.push_back(fmt::format("{} {} {}", e.SessionID, e.Seq, e.Data));
  return out;
}

// A record goes with its pruned file unless its session is open; then it
// stays until the session closes, and longer only while it holds input
// that the next write brings back to disk. A restart, which sees only the
// files, then shows the same history.
TEST(HistoryFiles, PrunedRecordsLeaveMemoryUnlessTheirSessionIsOpen) {
  constexpr const char* kID4 = "t-3333333333333333";
  constexpr const char* kID5 = "t-4444444444444444";
  TempDir dir;
  terminal::HistoryOptions o;
  o.MaxSessions = 2;
  Store s(dir.path(), o);
  const auto age = [&](const std::string& id, int64_t sec) { setModTime(dir / fileName(id), kT0 - sec); };
  s->SessionOpened(kID2);
  s->SessionOpened(kID3);

  ASSERT_TRUE(s.append(kID1, "a", at(kT0)));
  age(kID1, 100);
  ASSERT_TRUE(s.append(kID2, "b", at(kT0)));
  age(kID2, 50);
  ASSERT_TRUE(s.append(kID3, "c", at(kT0)));  // prunes the closed kID1
  age(kID3, 10);
  EXPECT_FALSE(s->Record(kID1));
  EXPECT_TRUE(s.query(kID1).empty());

  ASSERT_TRUE(s.append(kID4, "d", at(kT0)));  // prunes the open kID2
  EXPECT_FALSE(fs::exists(dir / fileName(kID2)));
  EXPECT_TRUE(s.record(kID2).filePruned);
  EXPECT_EQ(s.query(kID2).size(), 1u);
  // Input within the pacing window, still in memory when the session
  // closes: the record stays for the flush, which writes all of it back.
  ASSERT_TRUE(s.append(kID2, "e", at(kT0, 100'000'000)));
  s->SessionClosed(kID2);
  ASSERT_TRUE(s->Flush());
  EXPECT_EQ(entriesInFile(dir / fileName(kID2)), 2u);
  EXPECT_FALSE(s.record(kID2).filePruned);

  age(kID2, 5);
  age(kID4, 1);
  ASSERT_TRUE(s.append(kID5, "f", at(kT0)));  // prunes kID3 (open) and kID2 (closed)
  EXPECT_FALSE(s->Record(kID2));
  EXPECT_TRUE(s.record(kID3).filePruned);
  s->SessionClosed(kID3);  // nothing left to write: it goes now
  EXPECT_FALSE(s->Record(kID3));

  const std::vector<std::string> before = shown(s);
  EXPECT_EQ(before, (std::vector<std::string>{fmt::format("{} 1 d", kID4), fmt::format("{} 1 f", kID5)}));
  Store restarted(dir.path(), o);
  EXPECT_EQ(shown(restarted), before);
  EXPECT_EQ(s->RecordCount(), restarted->RecordCount());
}

TEST(HistoryFiles, AWriteOverADirectoryKeepsItDirtyAndFlushGoesOn) {
  TempDir dir;
  Store s(dir.path());
  ASSERT_TRUE(s.append(kID1, "a", at(kT0)));
  ASSERT_TRUE(s.append(kID2, "b", at(kT0)));
  ASSERT_TRUE(s.append(kID1, "c", at(kT0, 1)));  // both dirty inside the window
  ASSERT_TRUE(s.append(kID2, "d", at(kT0, 1)));
  const std::string target = dir / fileName(kID1);
  ASSERT_EQ(::unlink(target.c_str()), 0);
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);

  auto r = s->Flush();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("落盘命令历史: rename " + dir.path() + "/.session-")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with(".tmp " + target + ": is a directory")) << r.error().text();
  EXPECT_EQ(s.storageError(), r.error().text());
  EXPECT_EQ(entriesInFile(dir / fileName(kID2)), 2u);  // the other record was still written
  EXPECT_TRUE(s.record(kID1).dirty);
  EXPECT_TRUE(tempFiles(dir.path()).empty());

  // Append outside the window retries and fails the same way.
  auto a = s.append(kID1, "e", at(kT0 + 1));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().text().starts_with("落盘命令历史: "));
  EXPECT_EQ(s.record(kID1).entries.size(), 3u);  // recorded in memory all the same

  ASSERT_EQ(::rmdir(target.c_str()), 0);
  ASSERT_TRUE(s->Flush());
  EXPECT_EQ(entriesInFile(target), 3u);
}

TEST(HistoryFiles, AFileWhereTheDirectoryShouldBe) {
  TempDir tmp;
  const std::string dir = tmp / "history";
  writeText(dir, "");
  Store s(dir);
  auto r = s.append(kID1, "x", at(kT0));  // the file cannot even be looked for
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "读取命令历史: open " + dir + "/" + fileName(kID1) + ": not a directory");
  EXPECT_EQ(s.storageError(), r.error().text());

  // A record that exists already meets the file when it makes the directory.
  ASSERT_EQ(::unlink(dir.c_str()), 0);
  ASSERT_TRUE(s.append(kID1, "x", at(kT0)));
  fs::remove_all(dir);
  writeText(dir, "");
  r = s.append(kID1, "y", at(kT0 + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "创建命令历史目录: mkdir " + dir + ": not a directory");
  EXPECT_TRUE(s.record(kID1).dirty);
  EXPECT_EQ(readFile(dir), "");
}

TEST(HistoryFiles, ClearReportsAFailedDeletionWithTheCountsSoFar) {
  TempDir dir;
  Store s(dir.path());
  ASSERT_TRUE(s.append(kID1, "a", at(kT0)));
  ASSERT_TRUE(s.append(kID1, "b", at(kT0 + 1)));
  ASSERT_TRUE(s.append(kID2, "c", at(kT0)));
  const std::string target = dir / fileName(kID1);
  ASSERT_EQ(::unlink(target.c_str()), 0);
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);

  const auto c = s->Clear("alice", "");
  EXPECT_EQ(c.Err.text(), "删除命令历史: remove " + target + ": is a directory");
  EXPECT_EQ(c.Sessions, 1);
  EXPECT_EQ(c.Entries, 2);
  EXPECT_EQ(s.storageError(), c.Err.text());
  EXPECT_EQ(s.query(kID2).size(), 1u);  // not visited after the failure
}

// Mounts a small tmpfs, or says why it cannot.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& path) : path_(path) {
    if (::geteuid() != 0) {
      why_ = "needs root to mount a tmpfs";
      return;
    }
    ::mkdir(path.c_str(), 0700);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k") != 0) {
      why_ = "mount tmpfs: " + base::errnoText(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  std::string why_;
  bool mounted_ = false;
};

TEST(HistoryFiles, AFullFileSystemKeepsTheOldFile) {
  TempDir tmp;
  const std::string dir = tmp / "fs";
  SmallTmpfs mnt(dir);
  if (!mnt.why().empty()) GTEST_SKIP() << mnt.why();

  Store s(dir);
  ASSERT_TRUE(s.append(kID1, "first", at(kT0)));
  const std::string path = dir + "/" + fileName(kID1);
  const std::string old = readFile(path);

  // Fill the file system to the last block.
  const std::string filler = dir + "/filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  auto r = s.append(kID1, std::string(4096, 'x'), at(kT0 + 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("写入命令历史: write " + dir + "/.session-")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with(": no space left on device")) << r.error().text();
  EXPECT_EQ(readFile(path), old);
  EXPECT_TRUE(tempFiles(dir).empty());
  EXPECT_TRUE(s.record(kID1).dirty);
  EXPECT_EQ(s.storageError(), r.error().text());

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(s->Flush());
  EXPECT_EQ(entriesInFile(path), 2u);
}

}  // namespace
