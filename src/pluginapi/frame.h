// The frame codec of the plugin protocol.
//
// A frame is a 4-byte big-endian payload length followed by that many bytes
// of JSON; frames follow one another on the stream with nothing between
// them. The codec holds no state: each call works on the reader or writer it
// is given, and a stream must have one reader and one writer at a time.
//
// Readers and writers are two small interfaces so that tests can build short
// writers and ending streams; FdReader and FdWriter serve descriptors
// (sockets and pipes), with an optional absolute deadline that plays the
// role of a connection deadline.
//
// The two guarantees the protocol rests on: a refused payload writes no byte
// and an accepted one goes to the writer in a single call, so frames stay
// whole on the stream; and a length is checked against the limit before any
// payload byte is read or any buffer allocated, so a hostile header never
// causes a large allocation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/uio.h>

#include "base/error.h"
#include "base/json.h"
#include "pluginapi/errors.h"

namespace pluginapi {

// The largest payload a frame may carry: 8 MiB, below 2^24, so the first
// byte of every frame this package writes is 0.
inline constexpr int64_t MaxFrameBytes = 8388608;

// A deadline passed on an FdReader or FdWriter, or a socket time-out
// (SO_RCVTIMEO / SO_SNDTIMEO) expired. Text "i/o timeout".
extern const base::Error ErrIOTimeout;

// A source of bytes. read() blocks until at least one byte is available and
// returns how many it stored (1..n), 0 at the end of the stream, or the
// failure. It is never called with n == 0.
struct Reader {
  virtual ~Reader() = default;
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
};

// What a write call did: the bytes accepted, and the failure if it stopped
// short because of one. A count below n with no error is a short write.
struct WriteCount {
  size_t count = 0;
  base::Error err;
};

// A sink of bytes. write() tries to hand over all n bytes.
//
// writeParts() is one write call of `head` followed by `body`, as if they
// were one buffer. The default joins them into one buffer and calls write()
// once; a writer that can gather (FdWriter, with sendmsg/writev) overrides it
// and spares the frame codec its copy of a large payload.
struct Writer {
  virtual ~Writer() = default;
  virtual WriteCount write(const char* buf, size_t n) = 0;
  virtual WriteCount writeParts(std::string_view head, std::string_view body);
};

using Deadline = std::chrono::steady_clock::time_point;

// Reads a descriptor it does not own. The descriptor should be blocking:
// EAGAIN (a socket receive time-out, or a non-blocking descriptor with no
// data) is reported as ErrIOTimeout, never retried. With a deadline set,
// each read first waits for readability until the deadline and fails with
// ErrIOTimeout once it has passed. EINTR is retried.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> read(char* buf, size_t n) override;
  // An absolute deadline for every later read; nullopt clears it.
  void setDeadline(std::optional<Deadline> d) { deadline_ = d; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<Deadline> deadline_;
};

// Writes to a descriptor it does not own, looping until all bytes are
// written or a failure stops it (the count written so far is returned with
// the failure). Sockets are written with send(MSG_NOSIGNAL) so that a peer
// that went away yields EPIPE instead of killing the process with SIGPIPE;
// other descriptors fall back to write(). With a deadline set, each round
// first waits for writability until the deadline; EAGAIN without one is a
// send time-out and reported as ErrIOTimeout.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  WriteCount write(const char* buf, size_t n) override;
  // Both parts in one gathering system call per round, no copy.
  WriteCount writeParts(std::string_view head, std::string_view body) override;
  void setDeadline(std::optional<Deadline> d) { deadline_ = d; }
  int fd() const { return fd_; }

 private:
  WriteCount gather(struct iovec* iov, int count, size_t total);
  int fd_;
  bool notSocket_ = false;
  std::optional<Deadline> deadline_;
};

// Reads until `n` bytes are stored. Returns base::ErrEOF when the stream
// ended before the first byte, base::ErrUnexpectedEOF when it ended after
// some, and the reader's own failure otherwise.
base::Status readFull(Reader& r, char* buf, size_t n);

// Writes one frame holding `payload`. A payload of 0 bytes fails with
// ErrEmptyFrame, of 1 byte with ErrShortFrame, above MaxFrameBytes with
// ErrFrameTooLarge, and nothing is written then. Otherwise the n + 4 bytes
// (header and payload) go to the writer in one call (writeParts), never
// retried: its failure is returned as
// "pluginapi: 写帧失败: <cause>", a short count without failure as
// "<ErrShortWrite>: 只写出 <written>/<n + 4> 字节".
base::Status WriteFrame(Writer& w, std::string_view payload);

// Reads one frame and returns its payload. `maxBytes` from 1 to
// MaxFrameBytes is this call's limit; any other value means MaxFrameBytes.
// A stream that ends cleanly before the header yields the bare base::ErrEOF.
// A header of length 0 yields ErrEmptyFrame, 1 ErrShortFrame, above the
// limit ErrFrameTooLarge, with the payload left unread. Every other failure
// is ErrTruncatedFrame wrapping its cause ("<ErrTruncatedFrame>: <cause>"): base::ErrUnexpectedEOF
// for an end inside the header or the payload, base::ErrEOF for an end right
// after the header, or the reader's failure (ErrIOTimeout on a time-out).
// Exactly one buffer, of the announced length, is allocated.
base::Result<std::string> ReadFrame(Reader& r, int64_t maxBytes);

// Encodes `v` as compact JSON (keys in field order) and writes it with
// WriteFrame. A raw JSON field that holds text which is not one valid JSON
// value cannot be encoded: "pluginapi: 序列化帧载荷失败: <cause>", nothing
// written.
template <class T>
base::Status WriteJSON(Writer& w, const T& v);

// ------------------------------------------------------------ templates

namespace detail {
base::Status validateRaw(const json::Raw& raw);
}  // namespace detail

// Checks every raw JSON field reachable from `v` (through records,
// optionals and lists): they are embedded unchanged when encoding, so one
// that is not valid JSON would corrupt the frame. Returns the first fault.
template <class T>
base::Status checkRawFields(const T& v) {
  if constexpr (std::is_same_v<T, json::Raw>) {
    return detail::validateRaw(v);
  } else if constexpr (json::detail::IsOptional<T>::value) {
    return v ? checkRawFields(*v) : base::Status{};
  } else if constexpr (json::Record<T>) {
    base::Status st;
    std::apply([&](const auto&... f) { ((st = st ? checkRawFields(v.*(f.member)) : st), ...); }, T::jsonFields());
    return st;
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                       } &&
                       !std::is_convertible_v<T, std::string_view>) {
    for (const auto& item : v)
      if (auto st = checkRawFields(item); !st) return st;
    return {};
  } else {
    return {};
  }
}

template <class T>
base::Status WriteJSON(Writer& w, const T& v) {
  if (auto st = checkRawFields(v); !st) return base::fail(base::prefix("pluginapi: 序列化帧载荷失败", st.error()));
  return WriteFrame(w, json::encode(v));
}

}  // namespace pluginapi
