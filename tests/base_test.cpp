// links: tirn_base
// Error values, base64, RFC 3339 times, quoting, log lines, paths,
// reading whole files and random ids.
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace {

TEST(Error, WrapAndMatchWholeChain) {
  const base::Error a = base::Error::sentinel("a: 失败");
  const base::Error b = base::Error::sentinel("b");
  const base::Error other = base::Error::sentinel("a: 失败");
  const base::Error w = base::prefix("ctx", base::wrap(a, "detail"));
  EXPECT_EQ(w.text(), "ctx: a: 失败: detail");
  EXPECT_TRUE(w.is(a));
  EXPECT_FALSE(w.is(other));  // identity, not text
  const base::Error both = base::wrap2(b, base::prefix("x", a));
  EXPECT_EQ(both.text(), "b: x: a: 失败");
  EXPECT_TRUE(both.is(a));
  EXPECT_TRUE(both.is(b));
  EXPECT_FALSE(base::Error().is(a));
  EXPECT_EQ(base::Error().text(), "");
}

TEST(Error, SystemTexts) {
  EXPECT_EQ(base::Error::sys(EBADF).text(), "bad file descriptor");
  EXPECT_EQ(base::Error::sys(EIO).text(), "input/output error");
  EXPECT_EQ(base::Error::sys(ENOTTY).text(), "inappropriate ioctl for device");
  const base::Error e = base::pathError("open", "/dev/ptmx", ENOENT);
  EXPECT_EQ(e.text(), "open /dev/ptmx: no such file or directory");
  EXPECT_TRUE(e.isErrno(ENOENT));
  EXPECT_EQ(base::prefix("打开 /dev/ptmx", e).errnoCode(), ENOENT);
}

TEST(Base64, RoundTripAndFaults) {
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto d = base::base64Decode(base::base64Encode(s));
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(base::base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(*base::base64Decode("Zm9v\r\nYmE=\n"), "fooba");
  struct Bad {
    const char* text;
    const char* offset;
  } bad[] = {{"Zm9", "3"},      {"Zm9vY", "4"}, {"Zm=v", "3"}, {"Zm9v!", "4"},
             {"Zg==Zg==", "4"}, {"Z===", "1"},  {"Zm-v", "2"}, {"Zg=", "3"}};
  for (const auto& b : bad) {
    auto d = base::base64Decode(b.text);
    ASSERT_FALSE(d) << b.text;
    EXPECT_EQ(d.error().text(), std::string("illegal base64 data at input byte ") + b.offset) << b.text;
  }
}

// The encoder looks characters up twelve bits at a time; held against a
// six-bits-at-a-time reference on input holding every 12-bit group in both
// halves of a quantum, at each length that ends in a different padding, and
// appended behind text already in the output, whose buffer grows.
TEST(Base64, EncodeMatchesBitwiseReference) {
  const auto reference = [](std::string_view s) {
    const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
      uint32_t v = 0;
      for (size_t k = 0; k < 3; ++k) v = v << 8 | (i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0);
      const size_t chars = std::min<size_t>(s.size() - i, 3) + 1;
      for (size_t k = 0; k < 4; ++k) out += k < chars ? abc[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
  };
  std::string data;
  for (uint32_t g = 0; g < 4096; ++g) {
    const uint32_t v = g << 12 | (4095 - g);
    data += {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  }
  for (size_t cut : {data.size(), data.size() - 1, data.size() - 2, size_t{13}, size_t{12}, size_t{11}, size_t{0}}) {
    const std::string_view s(data.data(), cut);
    std::string out = "prefix:";
    base::base64EncodeTo(out, s);
    EXPECT_EQ(out, "prefix:" + reference(s)) << cut;
  }
}

TEST(Time, FormatAndParse) {
  struct Case {
    int64_t sec;
    int32_t nsec, offset;
    const char* text;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1798602248, 120000000, 0, "2026-12-30T03:44:08.12Z"},
      {1798602248, 1, 3600, "2026-12-30T04:44:08.000000001+01:00"},
      {1798602248, 0, -(5 * 3600 + 30 * 60), "2026-12-29T22:14:08-05:30"},
      {base::Time::kZeroUnix, 0, 0, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    base::Time t;
    t.unixSec = c.sec;
    t.nsec = c.nsec;
    t.offset = c.offset;
    EXPECT_EQ(base::formatRFC3339(t), c.text);
    auto p = base::parseRFC3339(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->unixSec, c.sec);
    EXPECT_EQ(p->nsec, c.nsec);
    EXPECT_EQ(p->offset, c.offset);
  }
  EXPECT_TRUE(base::Time().isZero());
  for (const char* bad : {"", "2026-12-30", "2026-12-30T03:44:08", "2026-13-01T00:00:00Z", "2026-12-30T03:44:08.Z",
                          "2026-12-30T03:44:08+0100", "2025-02-29T00:00:00Z"})
    EXPECT_FALSE(base::parseRFC3339(bad)) << bad;
  base::Time t = *base::parseRFC3339("2026-12-30T23:59:59.5+08:00");
  EXPECT_EQ(base::formatRFC3339(t.add(std::chrono::seconds(1800))), "2026-12-31T00:29:59.5+08:00");
  EXPECT_EQ(base::formatRFC3339Millis(t), "2026-12-30T23:59:59.500+08:00");
}

TEST(Time, ElapsedUsesMonotonicReadings) {
  base::Time a = base::now(), b = a;
  b.unixSec -= 3600;  // the wall clock stepped back
  *b.mono += 5;
  EXPECT_EQ(base::sub(b, a).count(), 5);
  a.mono.reset();
  EXPECT_EQ(base::sub(b, a), std::chrono::hours(-1) + std::chrono::nanoseconds(0));
  // Wall readings centuries apart saturate instead of overflowing.
  const base::Time first = *base::parseRFC3339("0001-01-01T00:00:01Z");
  const base::Time last = *base::parseRFC3339("9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(base::sub(last, first), base::Duration::max());
  EXPECT_EQ(base::sub(first, last), base::Duration::min());
}

TEST(Quote, ShortEscapesControlsAndBadBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"a\"b\\", R"("a\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x7f", R"("\u0001\u007f")"},
      {"中文", "\"中文\""},
      {"\xff", R"("\xff")"},
      {"\xC2\xA0\xE2\x80\x8B", R"("\u00a0\u200b")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.in;
}

// Printable by general category: letters, marks, numbers, punctuation and
// symbols stand as they are; controls, format characters, separators other
// than the ASCII blank, surrogates, private use and unassigned code points
// are escaped, in quoted text and in log values alike.
struct RuneCase {
  const char* what;
  std::string utf8;
  const char* escape;  // nullptr: printable
};

const std::vector<RuneCase>& runeCases() {
  static const std::vector<RuneCase> cases = {
      {"Lo CJK", "\xE4\xB8\xAD", nullptr},
      {"Lu Greek", "\xCE\xA9", nullptr},
      {"Mn combining acute", "e\xCC\x81", nullptr},
      {"Mn alone", "\xCC\x81", nullptr},
      {"Nd Arabic-Indic", "\xD9\xA3", nullptr},
      {"Po ideographic full stop", "\xE3\x80\x82", nullptr},
      {"So emoji", "\xF0\x9F\x98\x80", nullptr},
      {"Sc euro", "\xE2\x82\xAC", nullptr},
      {"Cc NUL", std::string(1, '\0'), "\\u0000"},
      {"Cc ESC", "\x1B", "\\u001b"},
      {"Cc DEL", "\x7F", "\\u007f"},
      {"Cc NEL", "\xC2\x85", "\\u0085"},
      {"Cc CSI", "\xC2\x9B", "\\u009b"},
      {"Cf Arabic number sign", "\xD8\x80", "\\u0600"},
      {"Cf soft hyphen", "\xC2\xAD", "\\u00ad"},
      {"Cf zero width space", "\xE2\x80\x8B", "\\u200b"},
      {"Cf right-to-left override", "\xE2\x80\xAE", "\\u202e"},  // NOLINT(misc-misleading-bidirectional): escaped
      {"Cf byte order mark", "\xEF\xBB\xBF", "\\ufeff"},
      {"Cf tag", "\xF3\xA0\x80\x81", "\\U000e0001"},
      {"Zs no-break space", "\xC2\xA0", "\\u00a0"},
      {"Zs ideographic space", "\xE3\x80\x80", "\\u3000"},
      {"Zl line separator", "\xE2\x80\xA8", "\\u2028"},
      {"Zp paragraph separator", "\xE2\x80\xA9", "\\u2029"},
      {"Co private use", "\xEE\x80\x80", "\\ue000"},
      {"Co plane 16", "\xF4\x8F\xBF\xBD", "\\U0010fffd"},
      {"Cn unassigned", "\xCD\xB8", "\\u0378"},
      {"Cn noncharacter", "\xEF\xBF\xBE", "\\ufffe"},
      {"Cn last code point", "\xF4\x8F\xBF\xBF", "\\U0010ffff"},
  };
  return cases;
}

TEST(Quote, PrintableByGeneralCategory) {
  for (const auto& c : runeCases()) {
    SCOPED_TRACE(c.what);
    const std::string shown = c.escape ? std::string(c.escape) : c.utf8;
    EXPECT_EQ(base::quote("a" + c.utf8 + "b"), "\"a" + shown + "b\"");
    EXPECT_EQ(base::escapeUnprintable("a" + c.utf8 + "b"), "a" + shown + "b");
    EXPECT_EQ(base::logValue("a" + c.utf8), c.escape ? "\"a" + shown + "\"" : "a" + c.utf8);
  }
}

TEST(Quote, EscapeUnprintableKeepsQuotesAndMarksBadBytes) {
  EXPECT_EQ(base::escapeUnprintable("E_INVALID: \"x\\y\" 参数"), "E_INVALID: \"x\\y\" 参数");
  EXPECT_EQ(base::escapeUnprintable("a\tb\nc\xff\x1b[2J"), "a\\tb\\nc\\xff\\u001b[2J");
  // Quoted text has nothing left to escape.
  const std::string q = base::quote("\x1b]0;x\x07\xC2\x9B");
  EXPECT_EQ(base::escapeUnprintable(q), q);
}

TEST(Log, LineLayoutAndQuoting) {
  EXPECT_EQ(base::formatLogLine("2026-12-30T03:44:08.123Z", base::Level::Info, "hello 完成",
                                {{"plugin_id", "terminal"}, {"version", "0.2.3"}, {"e", ""}, {"k", "a=b"}}),
            "time=2026-12-30T03:44:08.123Z level=INFO msg=\"hello 完成\" plugin_id=terminal version=0.2.3 "
            "e=\"\" k=\"a=b\"\n");
  EXPECT_EQ(base::logValue("插件退出"), "插件退出");
  EXPECT_EQ(base::logValue("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(base::logValue("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(base::logValue("\xE3\x80\x80"), "\"\\u3000\"");
  EXPECT_EQ(base::logValue("\xff"), "\"\\xff\"");
  EXPECT_TRUE(base::Logger(base::Level::Warn).enabled(base::Level::Error));
  EXPECT_FALSE(base::Logger(base::Level::Warn).enabled(base::Level::Info));
}

TEST(Strings, PathsTrimAndIntegers) {
  EXPECT_EQ(base::joinPath("/var/lib/x/", "home"), "/var/lib/x/home");
  EXPECT_EQ(base::joinPath("rel/./a/../b", "history"), "rel/b/history");
  EXPECT_EQ(base::cleanPath("//a//b/./../c/"), "/a/c");
  EXPECT_EQ(base::cleanPath("/.."), "/");
  EXPECT_EQ(base::cleanPath("../x"), "../x");
  EXPECT_EQ(base::baseName("/usr/bin/zsh"), "zsh");
  EXPECT_EQ(base::trimSpace("\xE3\x80\x80 x y\t\n"), "x y");
  EXPECT_EQ(base::parseInt64("+8"), 8);
  EXPECT_EQ(base::parseInt64("-0009"), -9);
  EXPECT_EQ(base::parseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(base::parseInt64("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "9223372036854775808", "4.5", " 8", "0x10", "1_000"})
    EXPECT_FALSE(base::parseInt64(bad)) << bad;
}

// A file longer than one read comes whole; a bound stops a file without
// end just past it; a failed step is named with the path.
TEST(Files, ReadWholeOrBounded) {
  const std::string path = testing::TempDir() + "base_test_read_file";
  std::string content(200000, ' ');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
  ASSERT_EQ(std::fclose(f), 0);
  auto whole = base::readFile(path);
  EXPECT_EQ(std::remove(path.c_str()), 0);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, content);

  auto zeros = base::readFile("/dev/zero", 100000);
  ASSERT_TRUE(zeros) << zeros.error().text();
  EXPECT_GT(zeros->size(), 100000u);
  EXPECT_LE(zeros->size(), 200000u);

  auto missing = base::readFile(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + path + ": no such file or directory");
  auto dir = base::readFile("/");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "read /: is a directory");
}

TEST(Random, HexDigitsFromTheSystemSource) {
  for (const size_t bytes : {size_t{0}, size_t{1}, size_t{8}, size_t{16}}) {
    auto hex = base::randomHex(bytes);
    ASSERT_TRUE(hex) << hex.error().text();
    EXPECT_EQ(hex->size(), 2 * bytes);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
  }
  // Every digit position takes every value: the bytes are not reused or
  // half-filled.
  std::set<char> seenFirst, seenLast;
  for (int i = 0; i < 400; ++i) {
    const std::string hex = *base::randomHex(16);
    seenFirst.insert(hex.front());
    seenLast.insert(hex.back());
  }
  EXPECT_EQ(seenFirst.size(), 16u);
  EXPECT_EQ(seenLast.size(), 16u);
}

}  // namespace
