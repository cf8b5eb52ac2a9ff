// Where a user's tirn-devhost server listens, and the lock that keeps one
// server per user.
//
// The directory is $XDG_RUNTIME_DIR/tirn-devhost when XDG_RUNTIME_DIR is an
// absolute path, else /tmp/tirn-devhost-<uid>. It holds the server's socket
// "server.sock" and the lock file "server.lock". It is created with mode
// 0700 and, found or created, must be a real directory (not a symbolic link)
// owned by this user with no permission bits for group or others: under a
// shared /tmp another user could have made it first and would then see or
// replace the socket. The check is openOwnDir (state_dir_check.h), the
// one the state directory passes too, the directories above it included.
//
// The lock is an exclusive flock on "server.lock". A client holds it while
// it connects (and, finding no server, removes a stale socket and starts
// one); a server holds it from deciding to end until it is gone. So a
// client never connects to a server that is about to end without the
// server seeing the connection, and two clients never start two servers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace devhost {

// The directory for this user, as above; not created.
std::string serverDirPath();

// The server's log file in a state directory: "server.log".
std::string serverLogPath(std::string_view stateDir);

// `path` made absolute against the working directory and cleaned, so that
// a server that runs in "/" and compares options sees the same path.
std::string absolutePath(std::string_view path);

class ServerDir {
 public:
  // Creates the directory when missing and checks that it is private.
  static base::Result<ServerDir> open();

  const std::string& path() const { return path_; }
  std::string socketPath() const;
  std::string lockPath() const;

 private:
  explicit ServerDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

class ServerLock {
 public:
  // Waits up to `limit` for the lock.
  static base::Result<ServerLock> take(const ServerDir& dir, std::chrono::milliseconds limit);
  // The lock if nobody holds it now, else nullopt.
  static base::Result<std::optional<ServerLock>> tryTake(const ServerDir& dir);

 private:
  explicit ServerLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;  // closing it releases the lock
};

// Connects to the Unix socket at `path`. A failure keeps its errno:
// ENOENT when no server ever listened there, ECONNREFUSED when one did and
// is gone (a stale socket).
base::Result<base::UniqueFd> dialServer(const std::string& path);

// Who is at the other end of a Unix socket (SO_PEERCRED).
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
};
base::Result<PeerCred> peerCred(int fd);

}  // namespace devhost
