// Reads that share one answer of the plugin: the followers of a session
// (terminals, tabs) that ask for its output from the same cursor at the same
// time. At 200 clients nine reads in ten that reach the plugin repeat one
// already on its way there; each costs the plugin a turn and delays every
// request behind it.
//
// Every client still gets exactly what the plugin would have answered had
// its read gone there, under its own ids. The plugin serves its requests
// one at a time, and a read with a cursor changes nothing unless it takes
// new output: a replay, a read with nothing new, and a refusal leave the
// session as they found it. So for identical reads (same method, same
// params: session, client, cursor, size) done back to back, the first may
// take new output, and every later one is a replay of the same bytes,
// answered alike. Hence the rule:
//   - the first two identical reads go to the plugin (carriers);
//   - further ones ride on them: when the first's answer took nothing new,
//     the riders get it (they ran just after it); when it took new output,
//     they get the second's answer, which is then surely a replay (they ran
//     just after the second), and every later carrier of that group is one
//     too ("settled": riders may share its answer alone);
//   - a read rides only on carriers sent after every earlier request of its
//     client, so that it runs, and is answered, in its client's order.
// A read without a cursor always reads on, as does anything but a read: they
// are never shared.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "devhost/server/job.h"
#include "pluginapi/envelope.h"

namespace devhost {

class SharedReads {
 public:
  // The key under which `job` shares answers with identical reads; empty
  // for a job that never does. Looks at its params: call it before they are
  // cleared.
  static std::string keyOf(const Job& job);

  // Takes `job` (its readKey set) as a rider when an identical read is on
  // its way that it may share. `ownerLast`: the latest carrier its client
  // has a request (or a rider) behind; moved on for the rider. False leaves
  // the job to go to the plugin itself.
  bool ride(Job& job, uint64_t& ownerLast);
  // `job` (readKey, seq) went to the plugin.
  void sent(const Job& job);
  // The plugin answered carrier `job` with `resp`: the riders that share
  // that answer, in the order they came.
  std::vector<Job> answered(const Job& job, const pluginapi::Response& resp);

 private:
  struct Carrier {
    uint64_t seq = 0;
    bool settled = false;  // surely a replay: an identical read before it took new output
  };
  struct Group {
    std::deque<Carrier> carriers;  // in flight, oldest first
    std::vector<Job> riders;       // waiting on the oldest (or, after it took new output, the next)
  };

  std::unordered_map<std::string, Group> groups_;
};

}  // namespace devhost
