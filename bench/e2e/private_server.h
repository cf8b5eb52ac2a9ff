// A tirn-devhost server of the harness's own, for the fan-out and drain
// figures: a runtime directory and a state directory in a fresh temporary
// directory, sixteen session slots, and a client (an exec of a long sleep)
// that keeps it up until stop(). Nothing of the person's own server or
// state is touched, and the directory goes with everything in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "e2e/child.h"
#include "e2e/server_conn.h"

namespace e2e {

class PrivateServer {
 public:
  // Starts the server of `devhost`, in a directory named after `figure`,
  // and waits until it answers; a connection to it is the result's conn().
  static base::Result<PrivateServer> start(const std::string& devhost, std::string_view figure);
  // The moved-from one owns nothing and stops nothing.
  PrivateServer(PrivateServer&& o) noexcept;
  PrivateServer& operator=(PrivateServer&&) = delete;
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
  ~PrivateServer() { stop(); }

  const std::string& socket() const { return socket_; }
  const std::string& state() const { return state_; }
  ServerConn& conn() { return *conn_; }
  // Ends the server and its sessions and removes the directory.
  void stop();

 private:
  PrivateServer() = default;
  std::vector<std::string> argv(std::vector<std::string> extra) const;

  std::string devhost_, dir_, state_, socket_;
  std::vector<std::string> env_;
  std::optional<Child> keeper_;
  std::optional<ServerConn> conn_;
};

}  // namespace e2e
