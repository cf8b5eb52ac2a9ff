// links: tirn_base
// The wire schema both sides use: the texts a client encodes from the params
// records, the texts the plugin encodes from the result records, and that a
// client reads those results back into the same records.
#include "terminal/wire.h"

#include <string>

#include <gtest/gtest.h>

namespace terminal {
namespace {

TEST(Wire, ParamsCarryWhatTheClientSet) {
  const std::pair<std::string, std::string> cases[] = {
      {json::encode(CreateParams{.Cols = 80, .Rows = 24}), R"({"cols":80,"rows":24})"},
      {json::encode(CreateParams{}), "{}"},
      {json::encode(CreateParams{"alice", 0, std::nullopt, "/bin/sh"}),
       R"({"client_id":"alice","cols":0,"shell":"/bin/sh"})"},
      {json::encode(WriteParams{.SessionID = "t-1", .Data = "aGk="}), R"({"session_id":"t-1","data":"aGk="})"},
      {json::encode(WriteParams{}), R"({"session_id":"","data":""})"},
      {json::encode(ResizeParams{.SessionID = "t-1", .Cols = 100, .Rows = 30}),
       R"({"session_id":"t-1","cols":100,"rows":30})"},
      {json::encode(ReadParams{.SessionID = "t-1", .MaxBytes = 4096}), R"({"session_id":"t-1","max_bytes":4096})"},
      {json::encode(ReadParams{"t-1", "bob", 5, 0}),
       R"({"session_id":"t-1","client_id":"bob","cursor":5,"max_bytes":0})"},
      {json::encode(AttachParams{.SessionID = "t-1"}), R"({"session_id":"t-1"})"},
      {json::encode(AttachParams{.SessionID = "t-1", .Cursor = 0}), R"({"session_id":"t-1","cursor":0})"},
      {json::encode(CloseParams{.SessionID = "t-1"}), R"({"session_id":"t-1"})"},
      {json::encode(ListParams{}), "{}"},
      {json::encode(HistoryParams{.Limit = 200}), R"({"limit":200})"},
      {json::encode(HistoryParams{"t-1", "bob", 0}), R"({"session_id":"t-1","client_id":"bob","limit":0})"},
      {json::encode(HistoryClearParams{.SessionID = "t-1"}), R"({"session_id":"t-1"})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Wire, ParamsReadAbsentAndNullAsUnset) {
  ReadParams r;
  ASSERT_TRUE(json::decode(R"({"SESSION_ID":"t-1","cursor":null,"max_bytes":7,"extra":[1]})", r));
  EXPECT_EQ(r.SessionID, "t-1");
  EXPECT_FALSE(r.Cursor);
  EXPECT_EQ(r.MaxBytes, 7);
  CreateParams c;
  EXPECT_FALSE(json::decode(R"({"cols":"80"})", c));
  EXPECT_FALSE(json::decode(R"({"cols":1.5})", c));
}

TEST(Wire, ResultsKeepKeyOrderAndOmitRules) {
  const Info info{"t-1", "alice", "/bin/sh", 42, 80, 24, "2026-01-02T03:04:05Z", "2026-01-02T03:04:06.5Z", 9, true};
  const std::pair<std::string, std::string> cases[] = {
      {json::encode(CreateResult{"t-1", "alice", "/bin/sh", 42, 80, 24}),
       R"({"session_id":"t-1","client_id":"alice","shell":"/bin/sh","pid":42,"cols":80,"rows":24})"},
      {json::encode(WriteResult{3}), R"({"written":3})"},
      {json::encode(ResizeResult{100, 30}), R"({"cols":100,"rows":30})"},
      {json::encode(ReadResult{{"hi"}, 2, 7, true, false}),
       R"({"data":"aGk=","bytes":2,"cursor":7,"replay":true,"eof":false})"},
      {json::encode(ReadResult{}), R"({"data":"","bytes":0,"cursor":0,"replay":false,"eof":false})"},
      {json::encode(AttachResult{"t-1", "alice", true, 9, 4, false, "/bin/sh", 42, 80, 24, "c", "l", "e"}),
       R"({"session_id":"t-1","client_id":"alice","attached":true,"cursor":9,"replay_bytes":4,"eof":false,)"
       R"("shell":"/bin/sh","pid":42,"cols":80,"rows":24,"created_at":"c","last_active":"l","idle_expires_at":"e"})"},
      {json::encode(CloseResult{true}), R"({"closed":true})"},
      {json::encode(ListResult{}), R"({"sessions":[],"count":0,"max_sessions":0})"},
      {json::encode(ListResult{{info}, 1, 4}),
       R"({"sessions":[{"session_id":"t-1","client_id":"alice","shell":"/bin/sh","pid":42,"cols":80,"rows":24,)"
       R"("created_at":"2026-01-02T03:04:05Z","last_active":"2026-01-02T03:04:06.5Z","cursor":9,"eof":true}],)"
       R"("count":1,"max_sessions":4})"},
      {json::encode(HistoryResult{.ClientID = "default", .Limit = 50, .MaxEntries = 200}),
       R"({"enabled":false,"client_id":"default","entries":[],"count":0,"limit":50,"max_entries":200})"},
      {json::encode(
           HistoryResult{true, "bob", "t-1", {{"t-1", 3, "at", {"ls\r"}, 3, 9, true}}, 1, 1, 200, "disk full"}),
       R"({"enabled":true,"client_id":"bob","session_id":"t-1","entries":[{"session_id":"t-1","seq":3,"at":"at",)"
       R"("data":"bHMN","bytes":3,"original_bytes":9,"truncated":true}],"count":1,"limit":1,"max_entries":200,)"
       R"("storage_error":"disk full"})"},
      {json::encode(HistoryClearResult{2, 5}), R"({"cleared_sessions":2,"cleared_entries":5})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Wire, ResultsReadBackIntoTheirRecords) {
  ReadResult r;
  ASSERT_TRUE(json::decode(R"({"data":"aGk=","bytes":2,"cursor":7,"replay":true,"eof":true})", r));
  EXPECT_EQ(r.Data.bytes, "hi");
  EXPECT_EQ(r.Cursor, 7u);
  EXPECT_TRUE(r.EOF_);
  EXPECT_FALSE(json::decode(R"({"data":"a"})", r)) << "data that is not base64";

  HistoryResult h;
  ASSERT_TRUE(json::decode(
      R"({"enabled":true,"client_id":"bob","entries":[{"session_id":"t-1","seq":3,"data":"bHMN","truncated":true}]})",
      h));
  ASSERT_EQ(h.Entries.size(), 1u);
  EXPECT_EQ(h.Entries[0].Data.bytes, "ls\r");
  EXPECT_TRUE(h.Entries[0].Truncated);

  ListResult l;
  ASSERT_TRUE(json::decode(R"({"sessions":[{"session_id":"t-1","eof":true,"cursor":9}],"count":1})", l));
  ASSERT_EQ(l.Sessions.size(), 1u);
  EXPECT_EQ(l.Sessions[0].SessionID, "t-1");
  EXPECT_EQ(l.Sessions[0].Cursor, 9u);
  EXPECT_TRUE(l.Sessions[0].EOF_);
}

}  // namespace
}  // namespace terminal
