// links: tirn_devhost_server
// One client of the devhost server over a real socket pair: frames that
// come in pieces, the frames the codec refuses, answers the peer does not
// read (the socket full, then the bound that ends the client), and why a
// client went, with its first reason kept.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "devhost/server/client_conn.h"
#include "devhost/server/frame_buffer.h"
#include "pluginapi/frame.h"

namespace {

using devhost::ClientConn;

std::string header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string frame(const std::string& payload) { return header(static_cast<uint32_t>(payload.size())) + payload; }

// A client on one end of a socket pair; the test is its peer on the other.
struct Pair {
  base::UniqueFd peer;
  std::optional<ClientConn> conn;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer.reset(fds[0]);
    conn.emplace(7, base::UniqueFd(fds[1]), devhost::PeerCred{::getpid(), ::getuid()});
  }
  void say(const std::string& bytes) const {
    ASSERT_EQ(::write(peer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What the peer can read now, without waiting.
  std::string heard() const {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, n);
    return out;
  }
};

// Frames come whole however the bytes are cut: a frame sent a byte at a
// time is timed from its first piece until it completes, and several in
// one piece come out in order.
TEST(ClientConnTest, FramesComeWholeFromPiecesOfAnySize) {
  Pair p;
  const std::string one = frame(R"({"a":1})");
  std::optional<ClientConn::Clock::time_point> since;
  for (size_t i = 0; i + 1 < one.size(); ++i) {
    p.say(one.substr(i, 1));
    p.conn->receive();
    EXPECT_EQ(p.conn->next(), std::nullopt) << i;
    EXPECT_EQ(p.conn->pending(), i + 1);
    ASSERT_TRUE(p.conn->partialSince()) << i;
    if (!since) since = p.conn->partialSince();
    EXPECT_EQ(p.conn->partialSince(), since) << "timed from the first piece";
  }
  p.say(one.substr(one.size() - 1));
  p.conn->receive();
  EXPECT_EQ(p.conn->next(), R"({"a":1})");
  EXPECT_EQ(p.conn->partialSince(), std::nullopt);
  EXPECT_EQ(p.conn->pending(), 0u);

  p.say(frame("xy") + frame("zw") + frame("tail").substr(0, 5));
  p.conn->receive();
  EXPECT_EQ(p.conn->next(), "xy");
  EXPECT_EQ(p.conn->partialSince(), std::nullopt);
  EXPECT_EQ(p.conn->next(), "zw");
  EXPECT_EQ(p.conn->next(), std::nullopt);
  EXPECT_TRUE(p.conn->partialSince());
  // The loop that stops reading the client forgets the clock.
  p.conn->holdDeadline();
  EXPECT_EQ(p.conn->partialSince(), std::nullopt);
  EXPECT_FALSE(p.conn->gone());
}

// A header the codec refuses ends the client with the codec's reason, but
// only after the answers it was given before are written; the frames
// before the bad one were taken, and nothing after it is.
TEST(ClientConnTest, ABadFrameEndsTheClientAfterItsEarlierAnswers) {
  struct Case {
    uint32_t length;
    std::string error;
  };
  for (const Case& k :
       {Case{0, pluginapi::ErrEmptyFrame.text()}, Case{1, pluginapi::ErrShortFrame.text()},
        Case{static_cast<uint32_t>(pluginapi::MaxFrameBytes) + 1, pluginapi::ErrFrameTooLarge.text()}}) {
    SCOPED_TRACE(k.length);
    Pair p;
    p.say(frame("ok") + header(k.length) + frame("after"));
    p.conn->receive();
    EXPECT_EQ(p.conn->next(), "ok");
    ASSERT_TRUE(p.conn->queue("answer"));
    EXPECT_EQ(p.conn->next(), std::nullopt);
    EXPECT_TRUE(p.conn->gone());
    EXPECT_EQ(p.conn->whyGone(), "sent a bad frame: " + k.error);
    EXPECT_EQ(p.heard(), frame("answer"));
    EXPECT_EQ(p.conn->next(), std::nullopt);
  }
}

// Answers wait while the peer does not read: the socket fills, flush()
// stops without ending the client, and the count of unread bytes is what
// the loop pauses the client on; once the peer reads, the rest goes. A
// payload no frame can hold is refused and the client goes on.
TEST(ClientConnTest, UnreadAnswersWaitForThePeerAndAreCounted) {
  Pair p;
  EXPECT_FALSE(p.conn->wantsWrite());
  const std::string answer(256 << 10, 'a');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(p.conn->queue(answer));
  EXPECT_EQ(p.conn->unread(), 8 * (answer.size() + 4));
  EXPECT_GT(p.conn->unread(), ClientConn::kPauseUnread);
  p.conn->flush();
  EXPECT_FALSE(p.conn->gone()) << p.conn->whyGone();
  ASSERT_TRUE(p.conn->wantsWrite()) << "a socket pair should hold less than 2 MiB";
  const size_t left = p.conn->unread();
  EXPECT_LT(left, 8 * (answer.size() + 4));

  EXPECT_FALSE(p.conn->queue(std::string(static_cast<size_t>(pluginapi::MaxFrameBytes) + 1, 'x')));
  EXPECT_FALSE(p.conn->gone());
  EXPECT_EQ(p.conn->unread(), left);

  std::string got;
  while (p.conn->wantsWrite()) {
    got += p.heard();
    p.conn->flush();
    ASSERT_FALSE(p.conn->gone()) << p.conn->whyGone();
  }
  got += p.heard();
  std::string want;
  for (int i = 0; i < 8; ++i) want += frame(answer);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(p.conn->unread(), 0u);
}

// More than kMaxUnread bytes of answers unread end the client; the
// answer that crossed the bound is the last it is given.
TEST(ClientConnTest, AnswersLeftUnreadBeyondTheBoundEndTheClient) {
  Pair p;
  const std::string answer(4 << 20, 'a');
  size_t queued = 0;
  while (!p.conn->gone()) {
    ASSERT_TRUE(p.conn->queue(answer));
    queued += answer.size() + 4;
  }
  EXPECT_EQ(p.conn->whyGone(), "left its answers unread");
  EXPECT_GT(queued, ClientConn::kMaxUnread);
  EXPECT_LE(queued, ClientConn::kMaxUnread + answer.size() + 4);
}

// Why a client went: the peer's close, a failed write, or the server's own
// reason; the first reason stays, and a gone client is neither read nor
// written.
TEST(ClientConnTest, TheFirstReasonForGoingStays) {
  {
    Pair p;
    EXPECT_EQ(p.conn->whyGone(), "");
    p.say(frame("last"));
    p.peer.reset();
    p.conn->receive();
    EXPECT_EQ(p.conn->next(), "last");  // what came before the close is whole
    p.conn->receive();
    EXPECT_EQ(p.conn->whyGone(), "closed the connection");
    p.conn->leave("later");
    p.conn->badFrame(pluginapi::ErrEmptyFrame);
    EXPECT_EQ(p.conn->whyGone(), "closed the connection");
  }
  {
    Pair p;
    ASSERT_TRUE(p.conn->queue("answer"));
    p.peer.reset();
    p.conn->flush();
    EXPECT_EQ(p.conn->whyGone(), base::errnoText(EPIPE));
  }
  {
    Pair p;
    p.conn->leave("the server is ending");
    p.say(frame("unread"));
    p.conn->receive();
    EXPECT_EQ(p.conn->next(), std::nullopt);
    ASSERT_TRUE(p.conn->queue("answer"));
    p.conn->flush();
    EXPECT_EQ(p.heard(), "");
    EXPECT_EQ(p.conn->whyGone(), "the server is ending");
  }
}

}  // namespace
