// One client of the server: its connection, read and written without
// blocking, with the frames that came in part and the answers it has not
// read yet, and what the client shows.
//
// The connection never blocks the loop: receive() takes one piece of what
// the socket holds (the loop reads no more while the client has its most
// requests queued or answers unread: back-pressure through its socket),
// queue() adds a whole frame to the answers, flush() writes what the
// socket takes (the loop writes a turn's answers together, io_pool.h). A
// frame that has begun is timed from the moment it was found incomplete
// (partialSince) so that the loop can drop a client whose frame stops
// half-way. A client that goes (closed, failed, or leaving more than
// kMaxUnread bytes of answers unread) is marked gone with the reason; the
// loop removes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/timefmt.h"
#include "devhost/common/server_dir.h"
#include "devhost/common/server_wire.h"
#include "devhost/server/frame_buffer.h"

namespace devhost {

class ClientConn {
 public:
  using Clock = std::chrono::steady_clock;
  // Answers a client leaves unread beyond this end its connection.
  static constexpr size_t kMaxUnread = 64u << 20;
  // Beyond this many bytes of unread answers the client is not read
  // further until it has read them.
  static constexpr size_t kPauseUnread = 1u << 20;

  ClientConn(uint64_t id, base::UniqueFd fd, PeerCred peer);

  uint64_t id() const { return id_; }
  int fd() const { return fd_.get(); }
  const PeerCred& peer() const { return peer_; }
  const base::Time& connectedAt() const { return connectedAt_; }
  bool wantsWrite() const { return !out_.empty(); }
  size_t unread() const { return out_.size(); }
  // Bytes received and not yet taken out as frames.
  size_t pending() const { return in_.pending(); }
  // When the frame at the head was first found incomplete; nullopt while
  // none is, or while the loop does not read the client (holdDeadline).
  std::optional<Clock::time_point> partialSince() const { return partialSince_; }
  // The loop stops reading the client: the rest of its frame cannot come.
  void holdDeadline() { partialSince_.reset(); }

  // Reads one piece of what the socket holds; then next() gives the frames
  // it completes.
  void receive();
  // The payload of the next whole frame, nullopt while none is whole. A bad
  // frame marks the client gone.
  std::optional<std::string> next();
  // Queues `payload` as one frame, for flush(). A payload too large for a
  // frame is refused and the client keeps going.
  base::Status queue(std::string_view payload);
  // Writes queued answers while the socket takes them.
  void flush();

  // Marks the client gone; the first reason stays.
  void leave(std::string why);
  // Marks the client gone for a frame that is not one (its header, or its
  // envelope), once what it was answered before is written.
  void badFrame(const base::Error& err);
  bool gone() const { return gone_.has_value(); }
  // The reason it went; empty while it is not gone.
  const std::string& whyGone() const {
    static const std::string notGone;
    return gone_ ? *gone_ : notGone;
  }

  // The session it shows, or empty, the cursor its reads of it reached,
  // and when it last asked for more of it (the server's reads wait for a
  // viewer that keeps reading: feed.cpp).
  std::string session;
  std::optional<uint64_t> shown;
  uint64_t shownFrom = 0;  // the present when it began to show it
  Clock::time_point readAt;
  // The requests for the plugin it sent (for the log).
  uint64_t requests = 0;
  // Where the sessions it creates start (devhost.start_dir), or empty.
  std::string startDir;
  // The sessions it creates keep no screen and take no number
  // (devhost.no_screens).
  bool noScreens = false;
  // The environment its sessions get (devhost.start_env), when it said.
  std::optional<std::vector<std::string>> startEnv;
  // What its next session is (devhost.next_session): its name is held for
  // it until then.
  wire::NextSessionParams nextSession;
  // The redraw of its last attach, while it has parts it has not asked
  // for yet (devhost.redraw_part): the whole of it, kept as drawn, and the
  // part it asks for next.
  struct HeldRedraw {
    std::string session;
    std::string bytes;
    int64_t parts = 0;
    int64_t next = 1;
    Clock::time_point since;
  };
  std::optional<HeldRedraw> heldRedraw;
  // In the server's list of clients to look at before its next wait, and
  // in its list of clients whose frames wait for room.
  bool touched = false;
  bool held = false;
  // In the server's list of clients whose answers the next flush writes
  // (on the I/O pool, where a client may be in a batch only once).
  bool queuedForFlush = false;

 private:
  uint64_t id_;
  base::UniqueFd fd_;
  PeerCred peer_;
  base::Time connectedAt_;
  FrameBuffer in_;
  std::string out_;
  std::optional<Clock::time_point> partialSince_;
  std::optional<std::string> gone_;
};

}  // namespace devhost
