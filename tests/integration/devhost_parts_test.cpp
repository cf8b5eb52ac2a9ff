// links: tirn_devhost_lib
// Pieces of tirn-devhost whose faults hide at read boundaries, tested on
// their own: the filter that cuts exec's command output out of the
// session's stream, the keys of an attached session and of the session
// list, what the shell bridge follows of the screen, the server's frame
// buffer, fair queue and shared reads, the session follower's ladder against a scripted server, the
// man page against the table of subcommands, and the folders' layering.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "devhost/client/client.h"
#include "devhost/client/pacing.h"
#include "devhost/client/session_follower.h"
#include "devhost/cmd/commands.h"
#include "devhost/cmd/exec_input.h"
#include "devhost/cmd/exec_output.h"
#include "devhost/common/connection_fault.h"
#include "devhost/common/escape_scanner.h"
#include "devhost/server/fair_queue.h"
#include "devhost/server/frame_buffer.h"
#include "devhost/server/output_ring.h"
#include "devhost/term/detach_key.h"
#include "devhost/term/menu_keys.h"
#include "devhost/term/screen_modes.h"
#include "host/tempdir.h"
#include "pluginapi/envelope.h"
#include "pluginapi/errors.h"
#include "pluginapi/frame.h"
#include "support/build_paths.h"
#include "support/test_helpers.h"

namespace {

using devhost::DetachKeyScanner;
using devhost::FrameBuffer;
using devhost::MarkerFilter;
using devhost::MenuKeys;
using devhost::ScreenModes;

// A session's output around a command: start-up text, the echo of the line
// (markers spelled with the quote pair), the begin line, the output, the end
// marker and the logout.
std::string sessionStream(const std::string& output, int status) {
  return "Welcome\r\n# stty -onlcr; printf '%s\\n' __tirn_b''egin_ab12; cmd; printf '%s:%d\\n' __tirn_e''nd_ab12 "
         "\"$?\"; exit\r\n__tirn_begin_ab12\n" +
         output + "__tirn_end_ab12:" + std::to_string(status) + "\nlogout\n";
}

struct Filtered {
  std::string out;
  std::optional<int> status;
};

Filtered filterInPieces(const std::string& stream, const std::vector<size_t>& cuts) {
  MarkerFilter f("ab12");
  Filtered r;
  size_t from = 0;
  for (size_t cut : cuts) {
    r.out += f.feed(std::string_view(stream).substr(from, cut - from));
    from = cut;
  }
  r.out += f.feed(std::string_view(stream).substr(from));
  r.out += f.finish();
  r.status = f.status();
  return r;
}

TEST(MarkerFilterTest, OutputAndStatusWhereverTheReadsEnd) {
  for (const std::string output : {"", "one line\n", "no newline", "__tirn_e almost a marker\n", "_"}) {
    const std::string stream = sessionStream(output, 42);
    for (size_t a = 0; a <= stream.size(); ++a) {
      for (size_t b = a; b <= stream.size(); b += 7) {
        SCOPED_TRACE(testing::Message() << "output " << output << " cuts " << a << "," << b);
        const Filtered r = filterInPieces(stream, {a, b});
        ASSERT_EQ(r.out, output);
        ASSERT_EQ(r.status, 42);
      }
    }
  }
}

TEST(MarkerFilterTest, ShellEndingEarly) {
  // Before the begin line nothing is output; after it, what came is passed
  // on, and there is no status.
  MarkerFilter f("ab12");
  EXPECT_EQ(f.feed("Welcome\r\n__tirn_beg"), "");
  EXPECT_EQ(f.finish(), "");
  EXPECT_FALSE(f.status());

  MarkerFilter g("ab12");
  EXPECT_EQ(g.feed("__tirn_begin_ab12\npartial __tirn_en"), "partial ");
  EXPECT_EQ(g.finish(), "__tirn_en");
  EXPECT_FALSE(g.status());
  EXPECT_FALSE(g.done());
}

TEST(MarkerFilterTest, LinesTheShellRuns) {
  MarkerFilter f("ab12");
  EXPECT_EQ(f.beginLine(), "printf '%s\\n' __tirn_b''egin_ab12");
  EXPECT_EQ(f.endLine(), "printf '%s:%d\\n' __tirn_e''nd_ab12 \"$?\"");
  // Neither line holds its own marker, so the echo never matches.
  EXPECT_EQ(f.beginLine().find("__tirn_begin_ab12"), std::string::npos);
  EXPECT_EQ(f.endLine().find("__tirn_end_ab12"), std::string::npos);
}

// Ctrl-] (or another escape key, or none) before d detaches, before s
// shows the list; twice it sends itself once; before any other key both go.
TEST(DetachKeyTest, Sequences) {
  const std::string e = "\x1d";  // Ctrl-]
  struct Case {
    std::vector<std::string> reads;
    std::string sent;
    bool detach;
    bool menu;
    std::optional<char> escape = devhost::kEscapeKey;
  } cases[] = {
      {{"ls\r"}, "ls\r", false, false},
      {{"ab" + e + "dcd"}, "ab", true, false},
      {{"ab" + e, "d"}, "ab", true, false},    // the two keys in two reads
      {{e + e + "d"}, e + "d", false, false},  // Ctrl-] Ctrl-] sends one Ctrl-]
      {{e + "x"}, e + "x", false, false},      // any other key: both go
      {{e}, "", false, false},                 // held until the next key
      {{e, e, e, "d"}, e, true, false},
      {{"ab" + e + "sx"}, "ab", false, true},  // Ctrl-] s: the list
      {{e, "s"}, "", false, true},
      {{e + e + "s"}, e + "s", false, false},
      // Another escape key acts as Ctrl-] does, and Ctrl-] is then a key
      // like any other; with none, every byte goes to the session.
      {{"ab\x01", "d"}, "ab", true, false, '\x01'},
      {{"\x01\x01x"}, "\x01x", false, false, '\x01'},  // twice sends it once
      {{"\x01s"}, "", false, true, '\x01'},
      {{e + "d"}, e + "d", false, false, '\x01'},  // Ctrl-] is only a key now
      {{e + "d" + e + "s"}, e + "d" + e + "s", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reads));
    DetachKeyScanner s(c.escape);
    std::string sent;
    bool detach = false, menu = false;
    for (const auto& r : c.reads) {
      auto k = s.feed(r);
      sent += k.send;
      detach = detach || k.detach;
      menu = menu || k.menu;
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(detach, c.detach);
    EXPECT_EQ(menu, c.menu);
  }
}

TEST(DetachKeyTest, EscapeKeysAsPeopleWriteThem) {
  const std::pair<std::string, std::optional<char>> good[] = {
      {"^]", '\x1d'}, {"^a", '\x01'},   {"^A", '\x01'},         {"^z", '\x1a'},
      {"^_", '\x1f'}, {"\x02", '\x02'}, {"none", std::nullopt},
  };
  for (const auto& [text, key] : good) {
    auto k = devhost::parseEscapeKey(text);
    ASSERT_TRUE(k) << text << ": " << k.error().text();
    EXPECT_EQ(*k, key) << text;
  }
  for (const std::string bad : {"", "a", "^", "^1", "^ab", "C-a", "^[", "\x1b", "None"}) {
    EXPECT_FALSE(devhost::parseEscapeKey(bad)) << testing::PrintToString(bad);
  }
  // Keys that terminals send as they are typed are refused with the reason.
  const std::pair<std::string, std::string> typedKeys[] = {
      {"^M", "^M is Enter"},         {"^m", "^M is Enter"}, {"\r", "^M is Enter"},
      {"^J", "^J is the line feed"}, {"^I", "^I is Tab"},   {"^@", "^@ is Ctrl-Space"},
  };
  for (const auto& [text, why] : typedKeys) {
    auto k = devhost::parseEscapeKey(text);
    ASSERT_FALSE(k) << testing::PrintToString(text);
    EXPECT_TRUE(k.error().text().starts_with(why)) << k.error().text();
    EXPECT_TRUE(k.error().text().ends_with("; choose another")) << k.error().text();
  }
  EXPECT_EQ(devhost::escapeKeyName('\x1d'), "Ctrl-]");
  EXPECT_EQ(devhost::escapeKeyName('\x01'), "Ctrl-a");
  EXPECT_EQ(devhost::escapeKeyName('\x1f'), "Ctrl-_");
}

// exec's input reaches the terminal with every control byte but the line
// feed behind Ctrl-V, and ends with one Ctrl-D, or two after an open line.
TEST(ExecInputTest, QuotedForTheTerminalAndEndedWithItsEndOfFile) {
  EXPECT_EQ(devhost::terminalQuoted("a\x03"
                                    "b\n\x7f\r\t\x16"),
            "a\x16\x03"
            "b\n\x16\x7f\x16\r\x16\t\x16\x16");
  EXPECT_EQ(devhost::terminalQuoted("plain line\n\xc3\xa9"), "plain line\n\xc3\xa9");
  struct Case {
    std::string input;
    std::string sent;
  } cases[] = {
      {"", "\x04"},
      {"one\n", "one\n\x04"},
      {"open", "open\x04\x04"},
      {"\x04", "\x16\x04\x04\x04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(p[1]);
    devhost::ExecInput in(p[0], false);
    std::string sent;
    for (int round = 0; round < 10 && !in.finished(); ++round) {
      if (in.pollFd() >= 0) in.take();
      const std::string piece(in.next(3));
      in.sent(piece.size());
      sent += piece;
    }
    ::close(p[0]);
    EXPECT_TRUE(in.finished());
    EXPECT_EQ(sent, c.sent);
  }
  // -n: the end at once, and the descriptor is never read.
  devhost::ExecInput none(-1, true);
  EXPECT_EQ(none.pollFd(), -1);
  EXPECT_EQ(none.next(10), "\x04");
}

TEST(MenuKeysTest, EscapeSequencesAreDroppedWhole) {
  struct Case {
    std::vector<std::string> reads;
    std::string keys;
  } cases[] = {
      {{"12\r"}, "12\r"},
      {{"\x1b[A1\x1b[B"}, "1"},          // arrows
      {{"\x1b[", "15~2"}, "2"},          // F5, split after CSI
      {{"\x1b[1;5", "A3"}, "3"},         // Ctrl-Up, split in its parameters
      {{"\x1bOP4", "\x1bO", "Q"}, "4"},  // F1, F2 split
      {{"\x1bx5"}, "5"},                 // Alt-x
      {{"\x1b", "x"}, "x"},              // Esc ending a read is the key alone
      {{"\x1b\x1b[A6"}, "6"},
      {{"\x1b[2\x7f"}, ""},      // DEL ends the sequence as a final byte would
      {{"\x1b[2\x03"}, "\x03"},  // a control is a key of its own
      {{"\x1b[2\x1b[B7"}, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reads));
    MenuKeys k;
    std::string keys;
    for (const auto& r : c.reads) keys += k.feed(r);
    EXPECT_EQ(keys, c.keys);
  }
}

// ------------------------------------------------------------------ screen modes

struct Followed {
  bool open;
  bool alt1049;
  bool operator==(const Followed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Followed& f) {
  return os << "open " << f.open << " 1049 " << f.alt1049;
}

Followed follow(const std::vector<std::string_view>& pieces) {
  ScreenModes m;
  for (auto p : pieces) m.feed(p);
  return {m.lineOpen(), m.alternate1049()};
}

TEST(ScreenModesTest, WhatTheOutputLeavesOn) {
  struct Case {
    std::string output;
    Followed want;
  } cases[] = {
      {"", {false, false}},
      // A full-screen program's modes and region draw nothing on the main
      // screen's line...
      {"\x1b[?1049h\x1b[?1h\x1b=\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[?25l\x1b[3;20r", {false, true}},
      // ... and switched off again, nothing is left.
      {"\x1b[?1049h\x1b[?1h\x1b=\x1b[?1002h\x1b[?25l\x1b[r\x1b[?1002l\x1b[?25h\x1b>\x1b[?1l\x1b[?1049l",
       {false, false}},
      // Several modes in one sequence, and mouse tracking on and off.
      {"\x1b[?1;2004;1000;1003h", {false, false}},
      {"\x1b[?1000h\x1b[?1002l", {false, false}},
      {"\x1b[?7l\x1b[?1004h", {false, false}},
      // A full reset leaves the alternate screen; a soft one draws nothing.
      {"\x1b[?1049hx\x1b"
       "c",
       {false, false}},
      {"\x1b[?1h\x1b=\x1b[?2004h\x1b[!p", {false, false}},
      // Text that only looks like a mode: in a window title, without ESC.
      {"\x1b]0;[?1049h\x07[?2004h\r\n", {false, false}},
      {"\x1b]2;t\x1b\\x", {true, false}},
      // A prompt: its colours are drawn, the title and bell are not.
      {"out\r\n\x1b]0;u@h\x07\x1b[1;32mu@h\x1b[0m$ ls\x07", {true, false}},
      {"out\r\n\x1b]0;u@h\x07\x07", {false, false}},
      {"done\r\n", {false, false}},
      {"partial\r", {true, false}},
      // A run of text leaves the line as its last byte but a bell does.
      {"done\r\n\x07\x07", {false, false}},
      {"\x07", {false, false}},
      {"a\nb\x07", {true, false}},
      // Moves to another line: where on it the cursor is, is not known,
      // until a line feed.
      {"a\x1b[Ab", {true, false}},
      {"a\x1b[2;5Hb", {true, false}},
      {"a\x1b[2Jb", {true, false}},
      {"a\x1b[Jb\x1b[K", {true, false}},
      {"a\x1b[A\r\n$ ", {true, false}},
      {"a\x1b[A\r\n", {false, false}},
      // The alternate screen of 1049 keeps the main screen's line...
      {"$ vi\r\n\x1b[?1049h\x1b[Hfile\r\nmore", {false, true}},
      {"$ vi\r\n\x1b[?1049h\x1b[Hfile\x1b[?1049l", {false, false}},
      {"$ vi\x1b[?1049h\x1b[Hfile\x1b[?1049l", {true, false}},
      // ... that of 47 and 1047 leaves the cursor where the program had it.
      {"$ \r\n\x1b[?47hx\x1b[?47l", {true, false}},
      {"\x1b[?1047h", {true, false}},
      // Setting a scroll region homes the cursor.
      {"\x1b[1;10r", {true, false}},
      // A cancelled sequence does nothing; a sequence too long is none; DEL
      // inside a sequence is ignored.
      {"\x1b[?10\x18"
       "49h",
       {true, false}},
      {"\x1b[?" + std::string(100, '1') + "h", {true, false}},
      {"\x1b[?1049\x7fh", {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.output));
    EXPECT_EQ(follow({c.output}), c.want);
  }
}

// Every cut of a stream into three reads ends as the whole stream does, on
// the alternate screen and off it.
TEST(ScreenModesTest, SameWhereverTheReadsEnd) {
  const std::string stream =
      "$ \x1b[1mvi\x1b[0m\r\n\x1b]0;vi\x1b\\\x1b[?1049h\x1b[?1h\x1b=\x1b[2;9r\x1b[?1000;1006h text\x1b[?2004h";
  const std::pair<std::string, Followed> ends[] = {
      {"", {false, true}},
      {"\x1b[?1049l\r\n\x1b]0;x\x07", {false, false}},
      {"\x1b[?1049lx", {true, false}},
  };
  for (const auto& [tail, want] : ends) {
    const std::string whole = stream + tail;
    ASSERT_EQ(follow({whole}), want) << testing::PrintToString(tail);
    const std::string_view v(whole);
    for (size_t a = 0; a <= whole.size(); ++a) {
      for (size_t b = a; b <= whole.size(); ++b) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(tail) << " cuts " << a << "," << b);
        ASSERT_EQ(follow({v.substr(0, a), v.substr(a, b - a), v.substr(b)}), want);
      }
    }
  }
}

// A program's output can hold any run of bytes: the scanner keeps no more
// of a sequence than a real one needs, and says so.
TEST(EscapeScannerTest, KeepsLongSequencesBounded) {
  using Byte = devhost::EscapeScanner::Byte;
  for (const std::string& introducer : {std::string("\x1b"), std::string("\x1b[")}) {
    SCOPED_TRACE(testing::PrintToString(introducer));
    devhost::EscapeScanner s;
    for (const char c : introducer + std::string(100000, ' ')) ASSERT_EQ(s.step(c), Byte::Sequence);
    EXPECT_EQ(s.step('B'), introducer.size() == 1 ? Byte::EscapeFinal : Byte::CsiFinal);
    EXPECT_TRUE(s.tooLong());
    EXPECT_LE(s.sequence().size(), 64u);
    EXPECT_EQ(s.step('x'), Byte::Text);
  }
}

TEST(ScreenModesTest, LostOutputLeavesTheLineOpen) {
  ScreenModes m;
  m.feed("$ ls\r\n");
  m.forgetLine();
  EXPECT_TRUE(m.lineOpen());
  m.feed("\n");
  EXPECT_FALSE(m.lineOpen());
}

// ------------------------------------------------------------------ frame buffer

std::string frameOf(const std::string& payload) {
  auto f = devhost::encodeFrame(payload);
  EXPECT_TRUE(f) << f.error().text();
  return f ? *f : "";
}

// The server reads what a client sends in whatever pieces the socket gives.
TEST(FrameBufferTest, WholeFramesWhereverTheReadsEnd) {
  const std::vector<std::string> payloads = {"{}", R"({"type":"request","id":"1"})", std::string(70000, 'x')};
  std::string stream;
  for (const auto& p : payloads) stream += frameOf(p);
  for (size_t piece : {1u, 3u, 4u, 5u, 4096u, 100000u}) {
    SCOPED_TRACE(piece);
    FrameBuffer b;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      b.append(std::string_view(stream).substr(at, piece));
      for (;;) {
        auto next = b.next();
        ASSERT_TRUE(next) << next.error().text();
        if (!*next) break;
        got.push_back(**next);
      }
    }
    EXPECT_EQ(got, payloads);
    EXPECT_EQ(b.pending(), 0u);
  }
}

TEST(FrameBufferTest, RefusesTheHeadersTheCodecRefuses) {
  struct Case {
    std::string header;
    const base::Error* error;
  } cases[] = {
      {std::string("\0\0\0\0", 4), &pluginapi::ErrEmptyFrame},
      {std::string("\0\0\0\1", 4), &pluginapi::ErrShortFrame},
      // One byte above 8 MiB, refused before any payload is waited for.
      {std::string("\0\x80\0\x01", 4), &pluginapi::ErrFrameTooLarge},
  };
  for (const auto& c : cases) {
    FrameBuffer b;
    b.append(c.header);
    auto next = b.next();
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().is(*c.error)) << next.error().text();
  }
  // Exactly 8 MiB is a frame; the codec writes no frame it would refuse.
  FrameBuffer b;
  b.append(std::string("\0\x80\0\0", 4));
  auto waiting = b.next();
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
  EXPECT_FALSE(devhost::encodeFrame("{"));
}

// ---------------------------------------------------------------- fair queue

// The owners of the jobs `q` hands out now, in order, until it has none
// for `ready` owners.
std::string taken(
    devhost::FairQueue& q, const std::function<bool(uint64_t)>& ready = [](uint64_t) { return true; }) {
  std::string order;
  while (auto j = q.take(ready)) order += std::to_string(j->conn);
  return order;
}

devhost::Job jobOf(uint64_t owner) {
  devhost::Job j;
  j.conn = owner;
  return j;
}

TEST(FairQueueTest, OwnersTakeTurnsWithAFewEachInFlight) {
  devhost::FairQueue q(2);
  for (int i = 0; i < 5; ++i) q.push(jobOf(1));
  q.push(jobOf(2));
  q.push(jobOf(3));
  q.push(jobOf(3));
  // In turn, at most two of an owner's at a time: 1's queue does not
  // hold up 2 and 3.
  EXPECT_EQ(taken(q), "12313");
  EXPECT_EQ(q.queued(1), 3u);
  // An answer makes room for one more of its owner's.
  q.done(1);
  EXPECT_EQ(taken(q), "1");
  // An owner that is not ready is passed over and keeps its place.
  q.done(1);
  q.done(1);
  q.push(jobOf(2));
  q.done(2);
  EXPECT_EQ(taken(q, [](uint64_t o) { return o != 1; }), "2");
  EXPECT_EQ(taken(q), "11");
  EXPECT_TRUE(q.empty());
}

TEST(FairQueueTest, AnOwnerDroppedTakesItsQueueAlong) {
  devhost::FairQueue q(4);
  for (int i = 0; i < 100; ++i) q.push(jobOf(7));
  q.push(jobOf(8));
  EXPECT_EQ(taken(q), "78777");
  EXPECT_EQ(q.drop(7), 96u);
  // Answers still on their way for it change nothing.
  q.done(7);
  q.push(jobOf(8));
  q.done(8);
  EXPECT_EQ(taken(q), "8");
  EXPECT_EQ(q.queued(7), 0u);
  EXPECT_TRUE(q.empty());
}

// ---------------------------------------------------------------- kept output

// The output the server keeps for its clients: by stream position, the
// newest bytes within the bound, whatever the sizes of the appends and
// wherever the storage wraps; a read is cut at what is kept.
TEST(OutputRingTest, KeepsTheNewestBytesByPosition) {
  std::string stream;
  for (int i = 0; i < 200000; ++i) stream += static_cast<char>('a' + i % 23);
  for (size_t bound : {size_t{65536}, size_t{100000}}) {
    for (size_t piece : {size_t{1}, size_t{4093}, size_t{65536}, size_t{150000}}) {
      devhost::OutputRing ring(bound);
      ring.restartAt(7);
      for (size_t at = 0; at < stream.size(); at += piece) {
        ring.append(std::string_view(stream).substr(at, piece));
        const uint64_t end = 7 + std::min(at + piece, stream.size());
        ASSERT_EQ(ring.end(), end);
        ASSERT_EQ(ring.oldest(), end - std::min<uint64_t>(bound, end - 7));
        const uint64_t from = ring.oldest() + (end - ring.oldest()) / 3;
        ASSERT_EQ(ring.read(from, 300), stream.substr(from - 7, std::min<uint64_t>(300, end - from)))
            << bound << " " << piece << " " << at;
      }
      EXPECT_LE(ring.capacity(), bound);
      EXPECT_EQ(ring.read(ring.oldest() - 1, 10), "");
      EXPECT_EQ(ring.read(ring.end(), 10), "");
      ring.shrinkTo(20000);
      EXPECT_EQ(ring.size(), 20000u);
      EXPECT_EQ(ring.read(ring.oldest(), 1 << 20), stream.substr(stream.size() - 20000));
    }
  }
}

// A session nobody shows keeps only its newest bytes, in storage of their
// size; its bound stays, so new output is kept up to it again.
TEST(OutputRingTest, KeepingTheNewestGivesTheStorageBackAndKeepsTheBound) {
  const std::string stream(300000, 'x');
  devhost::OutputRing ring(262144);
  ring.append(stream);
  ASSERT_EQ(ring.capacity(), 262144u);
  ring.keepNewest(20000);
  EXPECT_EQ(ring.size(), 20000u);
  EXPECT_EQ(ring.end(), stream.size());
  EXPECT_LT(ring.capacity(), 65536u);
  ring.keepNewest(1 << 20);  // more than it holds: nothing changes
  EXPECT_EQ(ring.size(), 20000u);
  ring.append(stream);
  EXPECT_EQ(ring.size(), 262144u);
  EXPECT_EQ(ring.oldest(), 2 * stream.size() - 262144);
}

// ---------------------------------------------------------------- follower

// A stand-in for the server on a Unix socket: it answers devhost.info, and
// every other request with `refusal`, or with nothing (Silent), or it hangs
// up on it (HangUp).
class ScriptedServer {
 public:
  enum Then { Refuse, Silent, HangUp };
  ScriptedServer(const std::string& path, pluginapi::Error refusal, Then then = Refuse)
      : refusal_(std::move(refusal)), then_(then) {
    listener_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = listener_ && ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_.get(), 1) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  // The methods asked for, in order.
  std::vector<std::string> methods;

 private:
  void serve() {
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    pluginapi::FdReader r(conn.get());
    pluginapi::FdWriter w(conn.get());
    for (;;) {
      auto payload = pluginapi::ReadFrame(r, pluginapi::MaxFrameBytes);
      if (!payload) return;  // the client hung up
      auto env = pluginapi::DecodeFrame(*payload);
      const pluginapi::Request* req = env ? pluginapi::asRequest(*env) : nullptr;
      if (req == nullptr) return;
      methods.push_back(req->Method);
      if (req->Method != "devhost.info" && then_ == HangUp) return;
      if (req->Method != "devhost.info" && then_ == Silent) continue;
      pluginapi::Response resp;
      resp.ID = req->ID;
      if (req->Method == "devhost.info") resp.Result = json::Raw{"{}"};
      else resp.Error = refusal_;
      if (!pluginapi::WriteFrame(w, json::encode(resp))) return;
    }
  }

  pluginapi::Error refusal_;
  Then then_;
  base::UniqueFd listener_;
  bool ok_ = false;
  std::thread thread_;
};

struct RecordingView : devhost::FollowerView {
  bool output(uint64_t, std::string_view bytes) override {
    shown += bytes;
    return true;
  }
  bool redraw(std::string_view bytes) override {
    shown += bytes;
    return true;
  }
  void lost(uint64_t bytes, uint64_t, uint64_t) override { lostBytes += bytes; }
  void notice(std::string_view text) override { notices.emplace_back(text); }
  std::string shown;
  uint64_t lostBytes = 0;
  std::vector<std::string> notices;
};

// The waits between a bridge's rounds, round after round: nothing backs
// off from the shortest wait, doubling, to the longest; output in flow or
// input asks at once, and a drip of output waits the shortest time, from
// wherever the back-off had got to.
TEST(PacerTest, WaitsAfterEachRound) {
  using devhost::Pacer;
  constexpr int kShortest = Pacer::kShortestMs, kLongest = Pacer::kLongestMs;
  constexpr size_t kFlow = Pacer::kFlowBytes;
  Pacer pacer;
  int want = kShortest;
  for (int round = 0; want < kLongest; ++round, want = std::min(want * 2, kLongest))
    ASSERT_EQ(pacer.after(false, 0), want) << "idle round " << round;
  EXPECT_EQ(pacer.after(false, 0), kLongest);
  EXPECT_EQ(pacer.after(false, 0), kLongest);
  struct Round {
    bool acted;
    size_t output;
    int wait;
  };
  const std::vector<Round> rounds = {
      {false, 5, kShortest}, {false, 0, kShortest * 2}, {false, kFlow, 0}, {false, kFlow - 1, kShortest}, {true, 0, 0},
      {true, 5, 0},          {false, 0, kShortest},
  };
  for (size_t i = 0; i < rounds.size(); ++i)
    EXPECT_EQ(pacer.after(rounds[i].acted, rounds[i].output), rounds[i].wait) << "round " << i;
}

// The ladder of session_follower.h, rung by rung, for a read and for a
// write: an unknown method is a failure and never the session's end (it is
// E_NOTFOUND too), a missing session is its end, a conflict realigns a
// read (here the realigning attach is refused too: the end) and lets a
// write pass, and any other refusal of a write drops the rest of the
// pending input with a notice.
TEST(SessionFollowerTest, LadderOfRefusals) {
  using devhost::Follow;
  struct Case {
    pluginapi::Error refusal;
    Follow read = Follow::Going;
    Follow write = Follow::Going;
    bool unknownMethod = false;
  };
  const Case cases[] = {
      {{"E_NOTFOUND", "未知方法: terminal.read", {}}, Follow::Failed, Follow::Failed, true},
      {{"E_NOTFOUND", "terminal: 会话不存在", {}}, Follow::Ended, Follow::Ended},
      {{"E_CONFLICT", "terminal: 会话已关闭", {}}, Follow::Ended, Follow::Going},
      {{"E_UPSTREAM", "terminal: PTY 读写失败: write timed out", {}}, Follow::Failed, Follow::Going},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.text());
    auto dir = host::TempDir::create("tirn-follow-");
    ASSERT_TRUE(dir);
    ScriptedServer server(dir->file("s.sock"), c.refusal);
    ASSERT_TRUE(server.ok());
    {
      auto client = devhost::Client::dial(dir->file("s.sock"));
      ASSERT_TRUE(client) << client.error().text();
      devhost::SessionFollower follower(*client, "t-0123456789abcdef");
      RecordingView view;
      EXPECT_EQ(follower.pullOutput(view), c.read);
      EXPECT_EQ(follower.lastOutput(), 0u);
      if (c.read == Follow::Failed) {
        EXPECT_EQ(follower.error().is(devhost::ErrUnknownMethod), c.unknownMethod);
      }

      follower.queueInput(std::string(devhost::SessionFollower::kWriteChunk + 10, 'x'));
      EXPECT_EQ(follower.deliverInput(view), c.write);
      if (c.refusal.Code == "E_UPSTREAM") {
        EXPECT_FALSE(follower.hasInput());
        ASSERT_EQ(view.notices.size(), 1u);
        EXPECT_NE(view.notices[0].find("input not delivered: the session's terminal failed or did not answer in "
                                       "time (the plugin's text: terminal: PTY 读写失败: write timed out)"),
                  std::string::npos)
            << view.notices[0];
        EXPECT_NE(view.notices[0].find("(10 more bytes dropped)"), std::string::npos) << view.notices[0];
      } else {
        EXPECT_TRUE(view.notices.empty());
      }
      EXPECT_EQ(view.shown, "");
      EXPECT_EQ(view.lostBytes, 0u);
    }
  }
}

// A failed connection is told in English: the plugin's own wording of a
// frame error stays out of the sentence a person reads.
TEST(ConnectionFaultTest, SaysInEnglishWhatTheChainHolds) {
  const std::pair<base::Error, std::string> cases[] = {
      {base::prefix("pluginapi: 写帧失败", base::Error::sys(EPIPE)), "broken pipe"},
      {base::prefix("pluginapi: 读帧失败", base::ErrUnexpectedEOF), "it closed the connection"},
      {base::ErrEOF, "it closed the connection"},
      {base::prefix("pluginapi: 写帧失败", base::ErrDeadline), "it did not answer in time"},
      {base::Error::make("pluginapi: 帧载荷不是合法 JSON 信封"), "the connection failed"},
  };
  for (const auto& [err, says] : cases) EXPECT_EQ(devhost::connectionFault(err), says) << err.text();
}

// A call that gets no answer says so, with the time it waited, and is told
// apart from a server that went away; either way the connection is done.
TEST(ClientTest, NoAnswerIsNotAServerThatWentAway) {
  using namespace std::chrono_literals;
  struct Case {
    ScriptedServer::Then then;
    const base::Error* is;
    const base::Error* isNot;
    std::string says;
  } cases[] = {
      {ScriptedServer::Silent, &devhost::ErrNoAnswer, &devhost::ErrServerGone,
       "no answer from the server within 0.2 s"},
      {ScriptedServer::HangUp, &devhost::ErrServerGone, &devhost::ErrNoAnswer,
       "the tirn-devhost server went away (it closed the connection)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    auto dir = host::TempDir::create("tirn-answer-");
    ASSERT_TRUE(dir);
    ScriptedServer server(dir->file("s.sock"), {}, c.then);
    ASSERT_TRUE(server.ok());
    auto client = devhost::Client::dial(dir->file("s.sock"), 200ms);
    ASSERT_TRUE(client) << client.error().text();
    auto l = client->list();
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().is(*c.is));
    EXPECT_FALSE(l.error().is(*c.isNot));
    EXPECT_EQ(client->describe(l.error()), c.says);
    EXPECT_EQ(client->fd(), -1);
  }
}

// ---------------------------------------------------------------- man page

// The words of a roff line as they print: a font macro's arguments
// (quoted ones whole), run together for the alternating ones (.BR, .RI,
// ...), with spaces for .B and .I; the escapes for a dash and font changes
// undone.
std::string roffText(const std::string& line) {
  std::string out, text;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line.compare(i, 2, "\\-") == 0) {
      text += '-';
      ++i;
    } else if (line.compare(i, 2, "\\f") == 0 && i + 2 < line.size()) {
      i += 2;
    } else {
      text += line[i];
    }
  }
  if (text.empty() || text[0] != '.') return text;
  const size_t space = text.find(' ');
  const std::string macro = text.substr(1, space == std::string::npos ? space : space - 1);
  std::vector<std::string> args;
  std::istringstream words(text.substr(std::min(text.size(), macro.size() + 2)));
  for (std::string w; words >> std::ws && words.peek() != EOF;) {
    if (words.peek() == '"') {
      words.get();
      std::getline(words, w, '"');
    } else {
      words >> w;
    }
    args.push_back(w);
  }
  const std::string gap = macro.size() == 1 ? " " : "";
  for (const auto& a : args) {
    if (!out.empty()) out += gap;
    out += a;
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The man page lists the subcommands as the table does: its synopsis has
// the help's usage lines (in the page's lower-case italics) and --help,
// and its SUBCOMMANDS section a paragraph for each, in the table's order.
TEST(CommandTableTest, ManPageSaysWhatTheTableSays) {
  const std::string page = testsupport::readFile(testsupport::sourceDir() + "/man/tirn-devhost.1.in");
  ASSERT_FALSE(page.empty());
  std::vector<std::string> synopsis, listed;
  std::string section, line, current;
  bool tag = false;
  std::istringstream in(page);
  while (std::getline(in, line)) {
    if (line.starts_with(".SH ")) {
      section = line.substr(4);
      continue;
    }
    if (section == "SYNOPSIS") {
      if (line == ".br") {
        synopsis.push_back(current);
        current.clear();
      } else {
        if (!current.empty()) current += ' ';
        current += roffText(line);
      }
    } else if (section == "SUBCOMMANDS") {
      if (tag) listed.push_back(roffText(line).substr(0, roffText(line).find(' ')));
      tag = line == ".TP";
    }
    if (section != "SYNOPSIS" && !current.empty()) {
      synopsis.push_back(current);
      current.clear();
    }
  }
  std::vector<std::string> wantSynopsis, wantListed;
  for (const auto& s : devhost::subcommands()) {
    if (s.synopsis.empty()) continue;
    std::string usage = "tirn-devhost ";
    usage += s.synopsis;
    wantSynopsis.push_back(lower(usage));
    wantListed.emplace_back(s.name);
  }
  wantSynopsis.emplace_back("tirn-devhost --help");
  EXPECT_EQ(synopsis, wantSynopsis);
  EXPECT_EQ(listed, wantListed);
}

// The options words of a line: "-e KEY, --escape KEY" gives -e and
// --escape.
std::vector<std::string> optionWords(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream words(line);
  for (std::string w; words >> w;) {
    while (!w.empty() && (w.back() == ',' || w.back() == ':')) w.pop_back();
    if (w.size() > 1 && w[0] == '-' && w != "--") out.push_back(w.substr(0, w.find('=')));
  }
  return out;
}

// The man page's OPTIONS section and the help's Options agree: every option
// the help lists has its paragraph in the page, and every option the page
// describes is in the help (some in a subcommand's paragraph).
TEST(CommandTableTest, ManPageHasTheHelpsOptions) {
  const std::string page = testsupport::readFile(testsupport::sourceDir() + "/man/tirn-devhost.1.in");
  const std::string help = devhost::usageText(devhost::subcommands());
  std::set<std::string> inPage, inHelp;
  std::string section, line;
  bool tag = false;
  std::istringstream in(page);
  while (std::getline(in, line)) {
    if (line.starts_with(".SH ")) section = line.substr(4);
    if (section == "OPTIONS" && tag)
      for (const auto& w : optionWords(roffText(line))) inPage.insert(w);
    tag = line == ".TP";
  }
  bool options = false;
  std::istringstream lines(help);
  while (std::getline(lines, line)) {
    if (line.starts_with("Options")) options = true;
    else if (line.empty()) options = false;
    if (options && line.starts_with("  -"))
      for (const auto& w : optionWords(line.substr(0, line.find("   ", 2)))) inHelp.insert(w);
  }
  EXPECT_GT(inHelp.size(), 8u);
  for (const auto& o : inHelp) EXPECT_TRUE(inPage.contains(o)) << o << " is not in the man page's OPTIONS";
  for (const auto& o : inPage) EXPECT_NE(help.find(o), std::string::npos) << o << " is not in --help";
}

// ---------------------------------------------------------------- layout

// Each folder of tools/devhost includes its own headers and those of the
// folders it links (tools/devhost/CMakeLists.txt), never a later one's;
// Boost stays inside webconsole/.
TEST(DevhostLayoutTest, FoldersIncludeOnlyTheFoldersBelowThem) {
  const std::map<std::string, std::set<std::string>> below = {
      {"common", {}},
      {"term", {"common"}},
      {"cli", {"common", "term"}},
      {"client", {"common", "term", "cli"}},
      {"webconsole", {"common", "term", "cli", "client"}},
      {"screen", {"common"}},
      {"server", {"common", "term", "cli", "client", "webconsole", "screen"}},
      {"cmd", {"common", "term", "cli", "client", "webconsole", "screen", "server"}},
      {"login", {"common"}},
  };
  const std::filesystem::path root = std::filesystem::path(testsupport::sourceDir()) / "tools/devhost";
  size_t files = 0;
  for (const auto& [folder, allowed] : below) {
    for (const auto& entry : std::filesystem::directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".h" && ext != ".cpp") continue;
      ++files;
      std::istringstream in(testsupport::readFile(entry.path().string()));
      for (std::string line; std::getline(in, line);) {
        const std::string where = entry.path().filename().string() + ": " + line;
        if (line.starts_with("#include <boost/")) {
          EXPECT_EQ(folder, "webconsole") << where;
        }
        // The terminal methods' records, never the sessions behind them.
        if (line.starts_with("#include \"terminal/")) {
          EXPECT_EQ(line, "#include \"terminal/wire.h\"") << folder << "/" << where;
        }
        if (!line.starts_with("#include \"devhost/")) continue;
        const std::string used = line.substr(18, line.find('/', 18) - 18);
        EXPECT_TRUE(used == folder || allowed.contains(used)) << folder << "/" << where;
      }
    }
  }
  EXPECT_GT(files, 50u);
}

}  // namespace
