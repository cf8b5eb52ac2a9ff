// One request the server has for its plugin: a client's, forwarded under
// an id of the server's own, or one of the server's own jobs (a read of a
// session's output, the end check, a resize, a close).
#pragma once

#include <cstdint>
#include <string>

#include "pluginapi/envelope.h"

namespace devhost {

enum class JobKind {
  Forward,  // a client's request
  Drain,    // the server reads a session nobody shows
  Check,    // the server lists the sessions before it ends
  Resize,   // the server gives a session the size of its latest client
  Record,   // the server keeps the record of a session whose end it has read
  Close,    // and then closes it
};

// The owner of the server's own jobs: in the turns of the fair queue it is
// one more client, under an id no connection has.
inline constexpr uint64_t kServerOwner = 0;
// The server's reads of a session (feed.cpp) go in a lane of their own,
// under the session's number above this.
inline constexpr uint64_t kFollowerOwners = uint64_t{1} << 62;
constexpr uint64_t followerOwner(int64_t number) { return kFollowerOwners + static_cast<uint64_t>(number); }
// Whether `owner` is the server itself rather than a client.
constexpr bool serverOwned(uint64_t owner) { return owner == kServerOwner || owner >= kFollowerOwners; }

struct Job {
  JobKind kind = JobKind::Forward;
  uint64_t conn = kServerOwner;  // the client it is for (Forward), else a server owner
  std::string clientID;          // Forward: the id the client gave
  std::string session;           // the session the request names, if any
  pluginapi::Request req;
  uint64_t seq = 0;  // its place at the plugin (the N of "s-N"), once sent
};

}  // namespace devhost
