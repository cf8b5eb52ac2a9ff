// links: tirn_pluginapi
#include "pluginapi/frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "pluginapi/envelope.h"

namespace {

using pluginapi::ReadFrame;
using pluginapi::WriteFrame;

// Serves a fixed byte string in chunks of at most `chunk` bytes, then ends,
// or fails with `endErr` when one is given.
struct StringReader : pluginapi::Reader {
  std::string data;
  size_t chunk;
  size_t pos = 0;
  base::Error endErr;
  explicit StringReader(std::string d, size_t c = SIZE_MAX) : data(std::move(d)), chunk(c) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    if (pos == data.size()) {
      if (endErr) return base::fail(endErr);
      return size_t{0};
    }
    size_t k = std::min({n, chunk, data.size() - pos});
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return k;
  }
};

// Accepts up to `limit` bytes per call and records what it was given.
struct RecordingWriter : pluginapi::Writer {
  std::string out;
  int calls = 0;
  size_t limit = SIZE_MAX;
  base::Error err;
  pluginapi::WriteCount write(const char* buf, size_t n) override {
    ++calls;
    if (err) return {0, err};
    size_t k = std::min(n, limit);
    out.append(buf, k);
    return {k, {}};
  }
};

std::string header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string frameOf(const std::string& payload) { return header(static_cast<uint32_t>(payload.size())) + payload; }

constexpr int64_t kMax = pluginapi::MaxFrameBytes;

TEST(WriteFrame, WritesLengthThenPayloadInOneCall) {
  // 16 to 29 bytes: just past the short-string buffer, where a buffer grown
  // by doubling would be larger than the frame.
  for (size_t size :
       {size_t{2}, size_t{16}, size_t{22}, size_t{29}, size_t{64}, size_t{1} << 20, static_cast<size_t>(kMax)}) {
    SCOPED_TRACE(size);
    std::string payload(size, 'x');
    payload.front() = '{';
    payload.back() = '}';
    RecordingWriter w;
    ASSERT_TRUE(WriteFrame(w, payload));
    EXPECT_EQ(w.calls, 1);
    ASSERT_EQ(w.out.size(), size + 4);
    EXPECT_EQ(w.out.substr(0, 4), header(static_cast<uint32_t>(size)));
    EXPECT_EQ(w.out[0], '\0');
    EXPECT_TRUE(w.out.compare(4, std::string::npos, payload) == 0);

    StringReader r(w.out);
    auto got = ReadFrame(r, kMax);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == payload);
  }
}

TEST(WriteFrame, RefusedPayloadWritesNothing) {
  struct Case {
    size_t size = 0;
    base::Error want;
  } cases[] = {
      {0, pluginapi::ErrEmptyFrame},
      {1, pluginapi::ErrShortFrame},
      {static_cast<size_t>(kMax) + 1, pluginapi::ErrFrameTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    RecordingWriter w;
    auto st = WriteFrame(w, std::string(c.size, '{'));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.want);  // the bare sentinel
    EXPECT_EQ(w.calls, 0);
  }
  EXPECT_EQ(pluginapi::ErrEmptyFrame.text(), "pluginapi: 帧载荷为空");
  EXPECT_EQ(pluginapi::ErrShortFrame.text(), "pluginapi: 帧载荷不足 2 字节，无法构成 JSON 对象");
  EXPECT_EQ(pluginapi::ErrFrameTooLarge.text(), "pluginapi: 帧载荷超过 8 MiB 上限");
}

TEST(WriteFrame, ShortWriteIsReportedWithCountsAndNotRetried) {
  RecordingWriter w;
  w.limit = 5;
  auto st = WriteFrame(w, R"({"a":"bc"})");  // 10 bytes, 14 with the header
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "short write: 只写出 5/14 字节");
  EXPECT_TRUE(st.error().is(base::ErrShortWrite));
  EXPECT_EQ(w.calls, 1);
}

TEST(WriteFrame, WriterFailureIsWrapped) {
  const base::Error boom = base::Error::sentinel("write: broken pipe");
  RecordingWriter w;
  w.err = boom;
  auto st = WriteFrame(w, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "pluginapi: 写帧失败: write: broken pipe");
  EXPECT_TRUE(st.error().is(boom));
  EXPECT_EQ(w.calls, 1);
}

TEST(WriteFrameParts, PartsAreOnePayloadUnderTheSameRules) {
  const std::string big(1 << 20, 'z');
  RecordingWriter w;
  const std::string_view parts[] = {R"({"r":")", big, "", R"("})"};
  ASSERT_TRUE(pluginapi::WriteFrameParts(w, parts));
  EXPECT_EQ(w.calls, 1);  // joined by a writer that cannot gather
  EXPECT_TRUE(w.out == frameOf(R"({"r":")" + big + R"("})"));

  // The limits are those of the joined payload, and a refused one writes
  // nothing.
  const std::string half(static_cast<size_t>(kMax) / 2, ' ');
  struct Case {
    std::vector<std::string_view> parts;
    base::Error want;
  } cases[] = {
      {{}, pluginapi::ErrEmptyFrame},
      {{"", ""}, pluginapi::ErrEmptyFrame},
      {{"{", ""}, pluginapi::ErrShortFrame},
      {{half, half, "}"}, pluginapi::ErrFrameTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts.size());
    RecordingWriter refused;
    auto st = pluginapi::WriteFrameParts(refused, c.parts);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.want);
    EXPECT_EQ(refused.calls, 0);
  }
}

TEST(ReadFrame, LimitArgument) {
  struct Case {
    int64_t max;
    uint32_t length;
    bool accepted;
  } cases[] = {
      {0, static_cast<uint32_t>(kMax), true},
      {0, static_cast<uint32_t>(kMax) + 1, false},
      {-1, static_cast<uint32_t>(kMax), true},
      {-1, static_cast<uint32_t>(kMax) + 1, false},
      {kMax + 1, static_cast<uint32_t>(kMax), true},
      {kMax + 1, static_cast<uint32_t>(kMax) + 1, false},
      {INT64_MIN, static_cast<uint32_t>(kMax), true},
      {INT64_MAX, 0xFFFFFFFFu, false},
      {100, 100, true},
      {100, 101, false},
      {2, 2, true},
      {2, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.max << " length " << c.length);
    // Refused frames carry no payload on purpose: the header alone must be
    // enough to refuse them.
    std::string stream = header(c.length);
    if (c.accepted) stream += std::string(c.length, ' ');
    StringReader r(stream);
    auto got = ReadFrame(r, c.max);
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size(), c.length);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), pluginapi::ErrFrameTooLarge);
      EXPECT_EQ(r.pos, 4u);
    }
  }
}

TEST(ReadFrame, HeaderChecksLeaveThePayloadUnread) {
  struct Case {
    std::string stream;
    base::Error want;  // empty: success
    std::string payload;
  } cases[] = {
      {header(0) + "{}", pluginapi::ErrEmptyFrame, ""},
      {header(1) + "{}", pluginapi::ErrShortFrame, ""},
      {header(2) + "{}", {}, "{}"},
      {header(static_cast<uint32_t>(kMax) + 1) + "{}", pluginapi::ErrFrameTooLarge, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.text());
    StringReader r(c.stream);
    auto got = ReadFrame(r, kMax);
    if (!c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.payload);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(r.pos, 4u);
  }
}

TEST(ReadFrame, EachWayAStreamCanEnd) {
  const std::string full = frameOf(R"({"type":"ping","ts":1})");
  struct Case {
    const char* name;
    std::string stream;
    std::string text;
    base::Error cause;  // empty: the bare end of stream
  } cases[] = {
      {"before a header", "", "EOF", {}},
      {"after 2 header bytes", full.substr(0, 2), "pluginapi: 帧不完整（连接提前结束）: unexpected EOF",
       base::ErrUnexpectedEOF},
      {"right after a header", full.substr(0, 4), "pluginapi: 帧不完整（连接提前结束）: EOF", base::ErrEOF},
      {"mid-payload", full.substr(0, 10), "pluginapi: 帧不完整（连接提前结束）: unexpected EOF",
       base::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      StringReader r(c.stream, chunk);
      auto got = ReadFrame(r, kMax);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.text);
      if (!c.cause) {
        EXPECT_EQ(got.error(), base::ErrEOF);
        continue;
      }
      EXPECT_TRUE(got.error().is(pluginapi::ErrTruncatedFrame));
      EXPECT_TRUE(got.error().is(c.cause));
      // The two ends are distinct: an end after the header is plain EOF
      // inside the wrap, never mistaken for an unexpected one and back.
      EXPECT_NE(got.error().is(base::ErrEOF), got.error().is(base::ErrUnexpectedEOF));
    }
  }
}

TEST(ReadFrame, ReaderFailureBeforeAnyByteIsTruncation) {
  // A time-out while waiting for a header is not a clean close.
  StringReader r("");
  r.endErr = pluginapi::ErrIOTimeout;
  auto got = ReadFrame(r, kMax);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "pluginapi: 帧不完整（连接提前结束）: i/o timeout");
  EXPECT_TRUE(got.error().is(pluginapi::ErrIOTimeout));
  EXPECT_FALSE(got.error().is(base::ErrEOF));
}

TEST(ReadFrame, ConsecutiveFramesInSmallReads) {
  StringReader r(frameOf("{}") + frameOf(R"({"a":1})") + frameOf("[]"), 3);
  for (const char* want : {"{}", R"({"a":1})", "[]"}) {
    auto got = ReadFrame(r, kMax);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
  }
  auto end = ReadFrame(r, kMax);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), base::ErrEOF);
}

TEST(WriteJSON, EncodesInFieldOrder) {
  RecordingWriter w;
  pluginapi::Request req;
  req.ID = "1";
  req.Method = "tirn.ping";
  ASSERT_TRUE(pluginapi::WriteJSON(w, req));
  EXPECT_EQ(w.out, frameOf(R"({"type":"request","id":"1","method":"tirn.ping"})"));
}

TEST(WriteJSON, InvalidRawFieldWritesNothing) {
  RecordingWriter w;
  pluginapi::Response resp;
  resp.ID = "1";
  resp.Error = pluginapi::Error{"E_X", "x", json::Raw{"{oops"}};
  auto st = pluginapi::WriteJSON(w, resp);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("pluginapi: 序列化帧载荷失败: ")) << st.error().text();
  EXPECT_EQ(w.calls, 0);
}

// ---------------------------------------------------------- descriptors

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void closeSide(int i) {
    close(fd[i]);
    fd[i] = -1;
  }
};

TEST(FdStream, LargeFramesCrossASocket) {
  SocketPair sp;
  std::string payload(1 << 20, 'z');
  payload.front() = '"';
  payload.back() = '"';
  std::thread writer([&] {
    pluginapi::FdWriter w(sp.fd[0]);
    // A deadline makes each round take only what fits, so frames go out in
    // many partial rounds, the first ending inside the header or not.
    w.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(WriteFrame(w, payload));
    sp.closeSide(0);
  });
  pluginapi::FdReader r(sp.fd[1]);
  for (int i = 0; i < 3; ++i) {
    auto got = ReadFrame(r, kMax);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == payload);
  }
  writer.join();
  auto end = ReadFrame(r, kMax);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), base::ErrEOF);
}

TEST(FdStream, GatheredPartsCrossASocket) {
  // Partial rounds under a deadline end inside one part or another; each
  // must resume exactly where the last one stopped.
  SocketPair sp;
  const std::string body(3 << 20, 'q');
  const std::string_view parts[] = {R"({"id":"1","result":")", body, R"("})"};
  const std::string want = R"({"id":"1","result":")" + body + R"("})";
  std::thread writer([&] {
    pluginapi::FdWriter w(sp.fd[0]);
    w.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(pluginapi::WriteFrameParts(w, parts));
    sp.closeSide(0);
  });
  pluginapi::FdReader r(sp.fd[1]);
  for (int i = 0; i < 2; ++i) {
    auto got = ReadFrame(r, kMax);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == want);
  }
  writer.join();
}

TEST(FdStream, DeadlineEndsAWaitingRead) {
  SocketPair sp;
  // Half a header, then silence: the deadline must end the read.
  ASSERT_EQ(write(sp.fd[0], "\0\0", 2), 2);
  pluginapi::FdReader r(sp.fd[1]);
  r.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  auto got = ReadFrame(r, kMax);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(pluginapi::ErrTruncatedFrame));
  EXPECT_TRUE(got.error().is(pluginapi::ErrIOTimeout));
}

TEST(FdStream, DeadlineEndsAStalledWrite) {
  SocketPair sp;  // nobody reads: the socket buffer fills and stays full
  pluginapi::FdWriter w(sp.fd[0]);
  w.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  auto st = WriteFrame(w, std::string(1 << 20, ' '));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "pluginapi: 写帧失败: i/o timeout");
}

TEST(FdStream, ReceiveTimeOutIsATimeout) {
  SocketPair sp;
  timeval tv{0, 20000};
  ASSERT_EQ(setsockopt(sp.fd[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  pluginapi::FdReader r(sp.fd[1]);
  auto got = ReadFrame(r, kMax);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "pluginapi: 帧不完整（连接提前结束）: i/o timeout");
}

TEST(FdStream, WriteToAGonePeerFailsWithoutSignal) {
  SocketPair sp;
  sp.closeSide(1);
  pluginapi::FdWriter w(sp.fd[0]);
  auto st = WriteFrame(w, "{}");  // SIGPIPE would end the test process here
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "pluginapi: 写帧失败: write: broken pipe");
  EXPECT_TRUE(st.error().isErrno(EPIPE));
}

TEST(FdStream, PipesUsePlainWrites) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  pluginapi::FdWriter w(p[1]);
  ASSERT_TRUE(WriteFrame(w, "{}"));
  ASSERT_TRUE(WriteFrame(w, "[1]"));
  close(p[1]);
  pluginapi::FdReader r(p[0]);
  EXPECT_EQ(ReadFrame(r, kMax).value_or("?"), "{}");
  EXPECT_EQ(ReadFrame(r, kMax).value_or("?"), "[1]");
  EXPECT_EQ(ReadFrame(r, kMax).error(), base::ErrEOF);
  close(p[0]);
}

}  // namespace
