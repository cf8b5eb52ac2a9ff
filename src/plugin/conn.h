// The one connection to the host: a connected Unix stream socket that the
// process body owns for the whole run, with its frame reader and writer.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "pluginapi/frame.h"

namespace plugin {

class Conn {
 public:
  // Connects a stream socket to `path`, waiting at most `timeout` for a
  // host whose listen backlog is full; then fails with ErrIOTimeout.
  static base::Result<Conn> dial(const std::string& path, std::chrono::milliseconds timeout);
  Conn(Conn&& o) noexcept : fd_(o.fd_), reader_(o.fd_), writer_(o.fd_) { o.fd_ = -1; }
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  pluginapi::FdReader& reader() { return reader_; }
  pluginapi::FdWriter& writer() { return writer_; }
  // One deadline for reading and writing; nullopt clears it.
  void setDeadline(std::optional<pluginapi::Deadline> d);

 private:
  explicit Conn(int fd) : fd_(fd), reader_(fd), writer_(fd) {}
  int fd_;
  pluginapi::FdReader reader_;
  pluginapi::FdWriter writer_;
};

}  // namespace plugin
