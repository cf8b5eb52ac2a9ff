// links: tirn_devhost_lib
// Two pieces of tirn-devhost whose faults hide at read boundaries, tested
// on their own: the filter that cuts exec's command output out of the
// session's stream, and the detach key.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devhost/detach_key.h"
#include "devhost/exec_output.h"

namespace {

using host::devhost::DetachKeyScanner;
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
  } cases[] = {
      {{"ls\r"}, "ls\r", false},
      {{"ab\x1d" "dcd"}, "ab", true},
      {{"ab\x1d", "d"}, "ab", true},              // the two keys in two reads
      {{"\x1d\x1d" "d"}, "\x1d" "d", false},      // Ctrl-] Ctrl-] sends one Ctrl-]
      {{"\x1d" "x"}, "\x1d" "x", false},          // any other key: both go
      {{"\x1d"}, "", false},                      // held until the next key
      {{"\x1d", "\x1d", "\x1d", "d"}, "\x1d", true},
  };
  for (const auto& c : cases) {
    DetachKeyScanner s;
    std::string sent;
    bool detach = false;
    for (const auto& r : c.reads) {
      auto k = s.feed(r);
      sent += k.send;
      detach = detach || k.detach;
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(detach, c.detach);
  }
}

}  // namespace
