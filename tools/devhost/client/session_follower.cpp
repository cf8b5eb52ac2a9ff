#include "devhost/client/session_follower.h"

#include <algorithm>

#include <fmt/format.h>

namespace devhost {

namespace {

// The first rungs of the ladder, for every call.
bool unknownMethod(const base::Error& err) { return err.is(ErrUnknownMethod); }
bool sessionGone(const base::Error& err) { return !unknownMethod(err) && err.is(pluginapi::ErrNotFound); }

uint64_t oldestKept(const terminal::AttachResult& now) { return now.Cursor - static_cast<uint64_t>(now.ReplayBytes); }

}  // namespace

SessionFollower::SessionFollower(Client& client, std::string session, uint64_t cursor)
    : client_(client), session_(std::move(session)), cursor_(cursor), present_(cursor) {}

SessionFollower::~SessionFollower() {
  if (posted_) client_.forgetReads();
}

Follow SessionFollower::fail(const base::Error& err) {
  error_ = err;
  return Follow::Failed;
}

Follow SessionFollower::start(std::optional<uint64_t> seen, Begin begin, FollowerView& view, int cols, int rows) {
  // The server's mark, for ls, with the view's size, so that a redraw is
  // drawn at it; a session it does not know (yet) only goes without one,
  // and the attach below finds out whether it is there.
  auto shown = client_.show(session_, begin != Begin::Present, cols, rows);
  if (!shown && (unknownMethod(shown.error()) || !shown.error().is(ErrRefused))) return fail(shown.error());
  auto now = client_.attach(session_, std::nullopt);
  if (!now) {
    if (sessionGone(now.error())) return Follow::Ended;
    if (unknownMethod(now.error()) || !now.error().is(ErrRefused)) return fail(now.error());
    error_ = now.error();
    return Follow::Refused;
  }
  const uint64_t oldest = oldestKept(*now);
  present_ = now->Cursor;
  if (seen) seen = std::min(*seen, present_);
  if (!seen && shown && begin != Begin::Present) seen = shown->resume;
  const bool redraw = begin == Begin::Redraw || (begin == Begin::SeenElseRedraw && (!seen || *seen < oldest));
  if (!redraw) {
    cursor_ = seen ? std::max(*seen, oldest) : present_;
  } else if (const auto* drawn = shown ? &*shown : nullptr; drawn && drawn->redraw) {
    cursor_ = std::clamp(drawn->at, oldest, present_);
    if (!view.redraw(*drawn->redraw)) return Follow::ViewGone;
  } else {
    cursor_ = oldest;
  }
  if (seen && *seen < oldest) view.lost(oldest - *seen, cursor_, present_ - oldest);
  return Follow::Going;
}

Follow SessionFollower::deliverInput(FollowerView& view) {
  const std::string piece = pending_.substr(0, kWriteChunk);
  pending_.erase(0, piece.size());
  auto w = client_.write(session_, piece);
  if (w) return Follow::Going;
  const base::Error& err = w.error();
  if (unknownMethod(err) || !err.is(ErrRefused)) return fail(err);
  if (sessionGone(err)) return Follow::Ended;
  if (err.is(pluginapi::ErrConflict)) return Follow::Going;
  const size_t dropped = pending_.size();
  pending_.clear();
  view.notice(fmt::format("input not delivered: {}{}", client_.describe(err),
                          dropped ? fmt::format(" ({} more bytes dropped)", dropped) : ""));
  return Follow::Going;
}

Follow SessionFollower::pullOutput(FollowerView& view) {
  return took(client_.read(session_, cursor_, kReadChunk), view);
}

Follow SessionFollower::postOutput() { return postFrom(cursor_); }

Follow SessionFollower::postFrom(uint64_t cursor) {
  if (auto st = client_.postRead(session_, cursor, kReadChunk, kWaitMs); !st) return fail(st.error());
  posted_ = true;
  return Follow::Going;
}

bool SessionFollower::outputReady() {
  if (!posted_) return false;
  auto ready = client_.readAnswered();
  return !ready || *ready;
}

Follow SessionFollower::takeOutput(FollowerView& view, bool readOn) {
  posted_ = false;
  return took(client_.takeRead(), view, readOn);
}

Follow SessionFollower::took(base::Result<terminal::ReadResult> r, FollowerView& view, bool readOn) {
  lastOutput_ = 0;
  if (!r) {
    if (unknownMethod(r.error())) return fail(r.error());
    if (sessionGone(r.error())) return Follow::Ended;
    if (r.error().is(pluginapi::ErrConflict)) return realign(view);
    return fail(r.error());
  }
  lastOutput_ = r->Data.bytes.size();
  if (readOn && !r->Data.empty() && !r->EOF_)
    if (const Follow f = postFrom(r->Cursor); f != Follow::Going) return f;
  if (!r->Data.empty() && !view.output(cursor_, r->Data.bytes)) return Follow::ViewGone;
  cursor_ = present_ = r->Cursor;
  return r->EOF_ ? Follow::Ended : Follow::Going;
}

// The cursor has fallen out of the output kept: go on from the oldest
// byte kept and say how much was lost. A conflict with the cursor still
// inside what is kept means the session is closing.
Follow SessionFollower::realign(FollowerView& view) {
  auto now = client_.attach(session_, std::nullopt);
  if (!now) {
    if (unknownMethod(now.error()) || !now.error().is(ErrRefused)) return fail(now.error());
    return Follow::Ended;
  }
  const uint64_t oldest = oldestKept(*now);
  present_ = now->Cursor;
  if (oldest <= cursor_) return Follow::Ended;
  view.lost(oldest - cursor_, oldest, present_ - oldest);
  cursor_ = oldest;
  return Follow::Going;
}

Follow SessionFollower::resize(int cols, int rows) {
  auto st = client_.resize(session_, cols, rows);
  if (!st && (unknownMethod(st.error()) || !st.error().is(ErrRefused))) return fail(st.error());
  return Follow::Going;
}

}  // namespace devhost
