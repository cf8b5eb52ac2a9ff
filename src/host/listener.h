// The host's listening socket: a Unix-domain stream socket bound at a path,
// accepting the plugin's one connection.
//
// The socket is made non-blocking so that accepting never outlasts its
// bound: callers wait for readiness with poll and then take the connection.
// The accepted connection itself is blocking and close-on-exec.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace host {

class Listener {
 public:
  // Binds and listens at `path`, which must not exist yet; a path longer
  // than a socket address holds fails before anything is created.
  static base::Result<Listener> listen(std::string path);

  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept;
  // Closes the socket and removes its path.
  ~Listener();

  const std::string& path() const { return path_; }
  // The listening descriptor, for poll.
  int fd() const { return fd_.get(); }
  // Takes one pending connection; an empty descriptor when none is pending.
  base::Result<base::UniqueFd> acceptPending();
  // Stops listening and removes the path; later connects are refused.
  void close();
  // Stops listening and leaves the path alone: it is no longer this
  // socket's (its directory was removed, or replaced by another's).
  void abandon() { fd_.reset(); }

 private:
  Listener() = default;
  base::UniqueFd fd_;
  std::string path_;
};

}  // namespace host
