// A throw-away OpenSSH server on 127.0.0.1 for the bulk-output comparison:
// its own host key, client key, authorized_keys and configuration in the
// harness workspace, a free loopback port, started in the foreground (-D) as
// a child of the harness and stopped with it. Nothing outside the workspace
// is read or changed, except that a root run creates sshd's privilege
// separation directory when the system lacks it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "e2e/child.h"

namespace e2e {

class Sshd {
 public:
  // Generates the keys and configuration under `dir` and starts the server;
  // fails (with the reason) when ssh, ssh-keygen or sshd is missing or the
  // server does not come up within a few seconds.
  static base::Result<Sshd> start(const std::string& dir, const std::vector<std::string>& env);
  // The ssh client's argv for running `command` with a forced remote
  // pseudo-terminal (-tt).
  std::vector<std::string> clientArgv(const std::string& command) const;
  // The pid of the listening server; the per-connection servers are its
  // descendants.
  pid_t pid() const { return server_.pid(); }
  const std::string& log() const { return log_; }

 private:
  Child server_;
  std::string dir_, log_;
  int port_ = 0;
};

}  // namespace e2e
