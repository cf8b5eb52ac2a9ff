// The one connection to the host: a connected Unix stream socket that the
// process body owns for the whole run, with its frame reader and writer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/fs.h"
#include "pluginapi/frame.h"

namespace plugin {

class Conn {
 public:
  // Connects a stream socket to `path`, waiting at most `timeout` for a
  // host whose listen backlog is full; then fails with ErrIOTimeout.
  static base::Result<Conn> dial(const std::string& path, std::chrono::milliseconds timeout);
  // The reader and writer refer to the descriptor by number, so a moved
  // connection gets fresh ones (without deadlines).
  Conn(Conn&& o) noexcept : fd_(std::move(o.fd_)), reader_(fd_.get()), writer_(fd_.get()) {}
  Conn& operator=(Conn&&) = delete;

  pluginapi::FdReader& reader() { return reader_; }
  pluginapi::FdWriter& writer() { return writer_; }
  // One deadline for reading and writing; nullopt clears it.
  void setDeadline(std::optional<pluginapi::Deadline> d);

 private:
  explicit Conn(base::UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get()), writer_(fd_.get()) {}
  base::UniqueFd fd_;
  pluginapi::FdReader reader_;
  pluginapi::FdWriter writer_;
};

}  // namespace plugin
