#include "devhost/server/plugin_queue.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/quote.h"

namespace devhost {

namespace {

constexpr size_t kReadChunk = 65536;
// An output buffer this large is given back once written.
constexpr size_t kKeepCapacity = 1u << 20;

}  // namespace

void PluginQueue::push(Job job) { waiting_.push(std::move(job)); }

void PluginQueue::push(JobKind kind, std::string session, std::string_view method, std::string params) {
  Job j{kind};
  j.session = std::move(session);
  j.req.Method = std::string(method);
  j.req.Params = json::Raw{std::move(params)};
  push(std::move(j));
}

size_t PluginQueue::drop(uint64_t owner) { return waiting_.drop(owner); }

base::Status PluginQueue::dispatch(const std::function<bool(uint64_t)>& ready) {
  // What the plugin has taken goes before more is added: while it reads
  // as fast as requests come, the buffer would otherwise never be empty
  // and keep every request ever sent.
  if (sent_ > 0) {
    out_.erase(0, sent_);
    sent_ = 0;
  }
  while (inflight_.size() < kMaxInFlight) {
    auto job = waiting_.take(ready);
    if (!job) break;
    job->seq = ++seq_;
    job->req.ID = fmt::format("s-{}", job->seq);
    if (auto st = appendFrame(out_, json::encode(job->req)); !st) return st;
    // Its frame is all the plugin needs; the answer is matched by id and
    // followed by method and session, so a large write is not kept twice.
    job->req.Params = json::Raw{};
    if (inflight_.empty()) since_ = Clock::now();
    inflight_.push_back(std::move(*job));
  }
  return flush();
}

base::Status PluginQueue::flush() {
  while (sent_ < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return {};
    } else {
      return base::fail(base::prefix("write to the plugin", base::Error::sys(n < 0 ? errno : EPIPE)));
    }
  }
  out_.clear();
  sent_ = 0;
  if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
  return {};
}

base::Result<std::vector<std::pair<Job, pluginapi::Response>>> PluginQueue::receive() {
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(std::string_view(buf, static_cast<size_t>(n)));
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n == 0) return base::fail(base::Error::make("the plugin closed its connection"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return base::fail(base::prefix("read from the plugin", base::Error::sys(errno)));
  }
  std::vector<std::pair<Job, pluginapi::Response>> done;
  for (;;) {
    auto payload = in_.next();
    if (!payload) return base::fail(base::prefix("read from the plugin", payload.error()));
    if (!*payload) break;
    auto env = pluginapi::DecodeFrame(**payload);
    if (!env) return base::fail(base::prefix("the plugin sent a bad frame", env.error()));
    const auto* resp = pluginapi::asResponse(*env);
    if (!resp)
      return base::fail(base::Error::make(
          fmt::format("expected a response, the plugin sent a {}", pluginapi::envelopeTypeName(*env))));
    if (inflight_.empty()) return base::fail(base::Error::make("the plugin answered a request never made"));
    if (resp->ID != inflight_.front().req.ID)
      return base::fail(base::Error::make(fmt::format("the plugin answered {} to request {}", base::quote(resp->ID),
                                                      base::quote(inflight_.front().req.ID))));
    Job job = std::move(inflight_.front());
    inflight_.pop_front();
    since_ = Clock::now();
    waiting_.done(job.conn);
    done.emplace_back(std::move(job), *resp);
  }
  return done;
}

void PluginQueue::settle(Clock::time_point until) {
  while (!inflight_.empty() || wantsWrite()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd_, static_cast<short>(POLLIN | (wantsWrite() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((p.revents & POLLOUT) && !flush()) return;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && !receive()) return;
  }
}

}  // namespace devhost
