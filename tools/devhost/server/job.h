// One request the server has for its plugin: a client's, forwarded under
// an id of the server's own, or one of the server's own jobs (a drain of a
// session nobody shows, the end check).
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
};

// The owner of the server's own jobs: in the turns of the fair queue it is
// one more client, under an id no connection has.
inline constexpr uint64_t kServerOwner = 0;

struct Job {
  JobKind kind = JobKind::Forward;
  uint64_t conn = kServerOwner;  // the client it is for (Forward), else kServerOwner
  std::string clientID;          // Forward: the id the client gave
  std::string session;           // the session the request names, if any
  pluginapi::Request req;
  uint64_t seq = 0;     // its place at the plugin (the N of "s-N"), once sent
  std::string readKey;  // a read that may share its answer (shared_reads.h)
  bool rode = false;    // it shared the answer of the carrier answered just before it
};

}  // namespace devhost
