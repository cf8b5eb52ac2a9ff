// One session as a bridge follows it: the terminal bridge (cmd/shell.cpp)
// and a browser tab's (webconsole/tab_bridge.h) each hold one, and differ
// only in how they show what it learns (FollowerView).
//
// The server keeps each session's output (server_wire.h), so the follower
// reads from its cursor, kReadChunk bytes at the most, either whenever its
// bridge asks (pullOutput, paced by pacing.h), or with a read that the
// server holds until output comes (postOutput, then takeOutput once
// outputReady): the bridge then waits on the connection beside its other
// inputs, and output shows as it comes. Typed input waits in the follower and goes to the shell
// kWriteChunk bytes at a time with reads in between: the shell echoes a
// paste, and its output must flow or it stops taking input; a bridge takes
// no more input while kMaxPendingInput bytes wait.
//
// The ladder for a refused call is the same for every bridge, and checked
// in this order:
//   - a method the server does not know (ErrUnknownMethod): the server and
//     this command disagree, which is a failure, never the session's end;
//   - E_NOTFOUND: the session is gone, so it has ended;
//   - E_CONFLICT on a read: the cursor fell out of the output the server
//     keeps (this reader was slower than the session for that long):
//     realign at the oldest byte kept and tell the view how much was lost. A conflict
//     with the cursor still inside the window means the session is
//     closing, which is its end;
//   - E_CONFLICT on a write: the shell has exited and its last output is
//     on its way; the next read brings it and the end;
//   - any other refusal of a write (a shell that takes no input, whose
//     terminal stayed full while the plugin waited): the piece is lost and
//     so is the rest of the pending input, which would wait as long again
//     piece by piece, holding up every other client of the server; the
//     view is told how much was dropped;
//   - any other refusal, and any failure that is not a refusal (the server
//     or the plugin gone): the follow has failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "devhost/client/client.h"

namespace devhost {

// How a bridge shows what its follower learns.
class FollowerView {
 public:
  virtual ~FollowerView() = default;
  // Output that starts at stream position `at`. False when it can no
  // longer be shown (the terminal went away).
  virtual bool output(uint64_t at, std::string_view bytes) = 0;
  // The bytes that draw the session's screen as the server's model has
  // it, for a view that starts showing it; output goes on after them.
  // False as for output().
  virtual bool redraw(std::string_view bytes) = 0;
  // `bytes` bytes of output left what the server keeps before they were
  // shown; output goes on at `next` (the oldest byte kept, `kept` bytes
  // before the present, or, after a redraw, where that stood).
  virtual void lost(uint64_t bytes, uint64_t next, uint64_t kept) = 0;
  // Something for the person: input that was not delivered.
  virtual void notice(std::string_view text) = 0;
};

enum class Follow {
  Going,     // the session goes on
  Ended,     // its output has ended, or the plugin no longer has it
  Refused,   // start(): the plugin refused to attach it (error())
  Failed,    // the server or the plugin failed, or a call was refused
             // for a reason the ladder has no rung for (error())
  ViewGone,  // the view could not show output
};

// Where start() puts the cursor.
enum class Begin {
  Present,  // at the bridge's own cursor, else with new output only
  // A redraw of the screen from the server's model, then the output from
  // where the model stood: for a view that shows nothing of the session.
  Redraw,
  // At the bridge's own cursor while the server keeps the output from there (a view
  // that has shown the output up to there), else a redraw.
  SeenElseRedraw,
};

class SessionFollower {
 public:
  static constexpr int64_t kReadChunk = 65536;
  static constexpr size_t kWriteChunk = 1024;
  static constexpr size_t kMaxPendingInput = 65536;

  // How long a posted read waits at the server for output.
  static constexpr int64_t kWaitMs = 2000;

  // Follows `session` from `cursor`, as for a session just created.
  SessionFollower(Client& client, std::string session, uint64_t cursor = 0);
  // A read still posted is forgotten.
  ~SessionFollower();
  SessionFollower(const SessionFollower&) = delete;
  SessionFollower& operator=(const SessionFollower&) = delete;

  // Marks the session as shown here at the server with the view's size
  // (when `cols` is not 0; see server_wire.h for whose size the session
  // takes) and puts the cursor where this bridge's
  // output goes on, as `begin` says, never before the oldest byte the
  // session keeps. When `seen` (how far the view had shown the output) is
  // older than that, the view is told how much was lost, after a redraw.
  // Without a model at the server, a redraw is a replay of what the
  // session keeps.
  Follow start(std::optional<uint64_t> seen, Begin begin, FollowerView& view, int cols = 0, int rows = 0);

  void queueInput(std::string_view bytes) { pending_ += bytes; }
  bool takesInput() const { return pending_.size() < kMaxPendingInput; }
  bool hasInput() const { return !pending_.empty(); }
  // Hands the next piece of the pending input to the shell.
  Follow deliverInput(FollowerView& view);
  // One read from the cursor; lastOutput() tells how much it brought.
  Follow pullOutput(FollowerView& view);
  // Posts a read from the cursor that waits at the server for output.
  Follow postOutput();
  bool outputPosted() const { return posted_; }
  // The posted read's answer is here (takeOutput will not wait); a failed
  // connection counts as ready, so that takeOutput tells it.
  bool outputReady();
  // The posted read's answer, as pullOutput's. With `readOn`, an answer
  // that brought output has the next read posted before the view shows
  // it, so that the server's next answer travels while this one is being
  // written out.
  Follow takeOutput(FollowerView& view, bool readOn = false);
  size_t lastOutput() const { return lastOutput_; }
  // A refused size (the session has just ended, say) changes nothing.
  Follow resize(int cols, int rows);

  const std::string& session() const { return session_; }
  // The next output byte the view gets.
  uint64_t cursor() const { return cursor_; }
  // The session's output offset, as last seen.
  uint64_t present() const { return present_; }
  // Why the follow failed or was refused.
  const base::Error& error() const { return error_; }

 private:
  Follow realign(FollowerView& view);
  Follow fail(const base::Error& err);
  Follow took(base::Result<terminal::ReadResult> r, FollowerView& view, bool readOn = false);
  Follow postFrom(uint64_t cursor);

  Client& client_;
  std::string session_;
  uint64_t cursor_ = 0;
  uint64_t present_ = 0;
  size_t lastOutput_ = 0;
  bool posted_ = false;
  std::string pending_;
  base::Error error_ = base::Error::make("");
};

}  // namespace devhost
