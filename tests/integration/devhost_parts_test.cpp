// links: tirn_pluginapi
// Pieces of tirn-devhost whose faults hide at read boundaries, tested on
// their own: the filter that cuts exec's command output out of the
// session's stream, the keys of an attached session, and the server's frame
// buffer. Their sources are compiled in here, as the tool itself is an
// executable.
#include <gtest/gtest.h>

#include "../../tools/devhost/detach_key.cpp"
#include "../../tools/devhost/exec_output.cpp"
#include "../../tools/devhost/frame_buffer.cpp"
#include "pluginapi/errors.h"

namespace {

using host::devhost::DetachKeyScanner;
using host::devhost::FrameBuffer;
using host::devhost::MarkerFilter;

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

TEST(DetachKeyTest, Sequences) {
  struct Case {
    std::vector<std::string> reads;
    std::string sent;
    bool detach;
    bool menu;
  } cases[] = {
      {{"ls\r"}, "ls\r", false, false},
      {{"ab\x1d" "dcd"}, "ab", true, false},
      {{"ab\x1d", "d"}, "ab", true, false},              // the two keys in two reads
      {{"\x1d\x1d" "d"}, "\x1d" "d", false, false},      // Ctrl-] Ctrl-] sends one Ctrl-]
      {{"\x1d" "x"}, "\x1d" "x", false, false},          // any other key: both go
      {{"\x1d"}, "", false, false},                      // held until the next key
      {{"\x1d", "\x1d", "\x1d", "d"}, "\x1d", true, false},
      {{"ab\x1d" "sx"}, "ab", false, true},              // Ctrl-] s: the list
      {{"\x1d", "s"}, "", false, true},
      {{"\x1d\x1d" "s"}, "\x1d" "s", false, false},
  };
  for (const auto& c : cases) {
    DetachKeyScanner s;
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

std::string frameOf(const std::string& payload) {
  auto f = host::devhost::encodeFrame(payload);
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
  EXPECT_FALSE(host::devhost::encodeFrame("{"));
}

}  // namespace
