#include "pluginapi/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pluginapi {

const base::Error ErrIOTimeout = base::Error::sentinel("i/o timeout");

namespace {

// Milliseconds left until `d` for poll(), rounded up so that a wait never
// ends just before the deadline; 0 once it has passed.
int remainingMillis(Deadline d) {
  auto left = d - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Waits until `fd` reports `events` or the deadline passes.
base::Status waitReady(int fd, short events, Deadline d) {
  for (;;) {
    int ms = remainingMillis(d);
    if (ms == 0) return base::fail(ErrIOTimeout);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::fail(base::Error::sys(errno));
  }
}

base::Error ioError(std::string_view op, int code) { return base::prefix(op, base::Error::sys(code)); }

void putLength(char* out, uint32_t n) {
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
}

// A string of n bytes filled by `fill` without zeroing them first. The size
// that resize_and_overwrite passes is ignored on purpose: libstdc++ 12,
// when it has to allocate, passes the grown capacity instead of n.
template <class F>
std::string uninitString(size_t n, F fill) {
  std::string s;
  s.resize_and_overwrite(n, [&](char* p, size_t) {
    fill(p);
    return n;
  });
  return s;
}

uint32_t getLength(const char* in) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

base::Result<size_t> FdReader::read(char* buf, size_t n) {
  for (;;) {
    if (deadline_)
      if (auto st = waitReady(fd_, POLLIN, *deadline_); !st) return base::fail(st.error());
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    // With a deadline, readiness can be spurious; the loop waits again.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline_) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::fail(ErrIOTimeout);
    return base::fail(ioError("read", errno));
  }
}

WriteCount Writer::writeParts(std::string_view head, std::string_view body) {
  // One buffer, one copy of the body, one write call.
  std::string joined = uninitString(head.size() + body.size(), [&](char* p) {
    std::memcpy(p, head.data(), head.size());
    std::memcpy(p + head.size(), body.data(), body.size());
  });
  return write(joined.data(), joined.size());
}

WriteCount Writer::writeGather(std::span<const std::string_view> parts) {
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  std::string joined = uninitString(total, [&](char* out) {
    for (std::string_view p : parts) out = std::copy(p.begin(), p.end(), out);
  });
  return write(joined.data(), joined.size());
}

WriteCount FdWriter::write(const char* buf, size_t n) {
  iovec iov{const_cast<char*>(buf), n};
  return gather(&iov, 1, n);
}

WriteCount FdWriter::writeParts(std::string_view head, std::string_view body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  return gather(iov, 2, head.size() + body.size());
}

WriteCount FdWriter::writeGather(std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  size_t total = 0;
  for (std::string_view p : parts) {
    iov.push_back({const_cast<char*>(p.data()), p.size()});
    total += p.size();
  }
  return gather(iov.data(), static_cast<int>(iov.size()), total);
}

WriteCount FdWriter::gather(iovec* iov, int count, size_t total) {
  size_t done = 0;
  while (done < total) {
    if (deadline_)
      if (auto st = waitReady(fd_, POLLOUT, *deadline_); !st) return {done, st.error()};
    ssize_t put;
    if (!notSocket_) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      // Under a deadline a blocking send must not outlast it, so each round
      // only takes what fits now and the loop waits for room again.
      int flags = MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0);
      put = ::sendmsg(fd_, &msg, flags);
      if (put < 0 && errno == ENOTSOCK) {
        notSocket_ = true;
        continue;
      }
    } else {
      put = ::writev(fd_, iov, count);
    }
    if (put < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline_) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {done, ErrIOTimeout};
      return {done, ioError("write", errno)};
    }
    done += static_cast<size_t>(put);
    // Step past what went out; a part written whole drops out of the list.
    for (size_t k = static_cast<size_t>(put); k > 0 && count > 0;) {
      size_t take = std::min(k, iov->iov_len);
      iov->iov_base = static_cast<char*>(iov->iov_base) + take;
      iov->iov_len -= take;
      k -= take;
      if (iov->iov_len == 0) {
        ++iov;
        --count;
      }
    }
  }
  return {done, {}};
}

base::Status readFull(Reader& r, char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    auto got = r.read(buf + have, n - have);
    if (!got) return base::fail(got.error());
    if (*got == 0) return base::fail(have == 0 ? base::ErrEOF : base::ErrUnexpectedEOF);
    have += *got;
  }
  return {};
}

base::Status WriteFrame(Writer& w, std::string_view payload) {
  const std::string_view part[] = {payload};
  return WriteFrameParts(w, part);
}

base::Status WriteFrameParts(Writer& w, std::span<const std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  if (n == 0) return base::fail(ErrEmptyFrame);
  if (n < 2) return base::fail(ErrShortFrame);
  if (n > static_cast<size_t>(MaxFrameBytes)) return base::fail(ErrFrameTooLarge);

  // Header and payload in one write call: a frame is never interleaved with
  // anything else on the stream. A writer that cannot gather joins them
  // into one buffer (one copy); FdWriter hands them all to one sendmsg.
  char header[4];
  putLength(header, static_cast<uint32_t>(n));
  const std::string_view head(header, sizeof header);
  const size_t total = n + 4;
  WriteCount res;
  if (parts.size() == 1) {
    res = w.writeParts(head, parts[0]);
  } else {
    std::vector<std::string_view> all{head};
    all.insert(all.end(), parts.begin(), parts.end());
    res = w.writeGather(all);
  }
  if (res.err) return base::fail(base::prefix("pluginapi: 写帧失败", res.err));
  if (res.count < total)
    return base::fail(base::wrap(base::ErrShortWrite, fmt::format("只写出 {}/{} 字节", res.count, total)));
  return {};
}

base::Result<std::string> ReadFrame(Reader& r, int64_t maxBytes) {
  const int64_t limit = (maxBytes >= 1 && maxBytes <= MaxFrameBytes) ? maxBytes : MaxFrameBytes;

  char header[4];
  if (auto st = readFull(r, header, sizeof header); !st) {
    // A clean close between frames is how a peer says goodbye.
    if (st.error() == base::ErrEOF) return base::fail(base::ErrEOF);
    return base::fail(base::wrap2(ErrTruncatedFrame, st.error()));
  }
  const uint32_t length = getLength(header);
  if (length == 0) return base::fail(ErrEmptyFrame);
  if (length == 1) return base::fail(ErrShortFrame);
  if (std::cmp_greater(length, limit)) return base::fail(ErrFrameTooLarge);

  base::Status st;
  // The payload is copied from the stream once, with no zero-fill before it.
  std::string payload = uninitString(length, [&](char* p) { st = readFull(r, p, length); });
  if (!st) return base::fail(base::wrap2(ErrTruncatedFrame, st.error()));
  return payload;
}

namespace detail {

base::Status validateRaw(const json::Raw& raw) {
  if (raw.empty()) return {};
  return json::validate(raw.text);
}

}  // namespace detail

}  // namespace pluginapi
