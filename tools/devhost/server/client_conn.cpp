#include "devhost/server/client_conn.h"

#include <sys/socket.h>

#include <cerrno>

namespace devhost {

namespace {

// An answer buffer this large is given back once written.
constexpr size_t kKeepCapacity = 1u << 20;

}  // namespace

ClientConn::ClientConn(uint64_t id, base::UniqueFd fd, PeerCred peer)
    : id_(id), fd_(std::move(fd)), peer_(peer), connectedAt_(base::now()) {}

void ClientConn::receive() {
  char buf[65536];
  while (!gone()) {
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) return in_.append(std::string_view(buf, static_cast<size_t>(n)));
    if (n == 0) return leave("closed the connection");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) leave(base::errnoText(errno));
    return;
  }
}

std::optional<std::string> ClientConn::next() {
  if (gone()) return std::nullopt;
  auto payload = in_.next();
  if (!payload) {
    badFrame(payload.error());
    return std::nullopt;
  }
  if (*payload) {
    partialSince_.reset();
  } else if (in_.pending() > 0 && !partialSince_) {
    partialSince_ = Clock::now();
  }
  return std::move(*payload);
}

base::Status ClientConn::queue(std::string_view payload) {
  if (auto st = appendFrame(out_, payload); !st) return st;
  if (out_.size() > kMaxUnread) leave("left its answers unread");
  return {};
}

void ClientConn::flush() {
  while (!out_.empty() && !gone()) {
    const ssize_t n = ::send(fd_.get(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      leave(n < 0 ? base::errnoText(errno) : "stopped reading");
    }
  }
  if (out_.empty() && out_.capacity() > kKeepCapacity) std::string().swap(out_);
}

void ClientConn::badFrame(const base::Error& err) {
  flush();  // what it was answered before
  leave("sent a bad frame: " + err.text());
}

void ClientConn::leave(std::string why) {
  if (!gone_) gone_ = std::move(why);
}

}  // namespace devhost
