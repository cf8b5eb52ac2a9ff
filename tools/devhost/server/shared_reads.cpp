#include "devhost/server/shared_reads.h"

#include <utility>

#include "base/json.h"
#include "devhost/common/server_wire.h"
#include "terminal/wire.h"

namespace devhost {

namespace {

// What of a read's answer says whether it took new output.
struct ReadShape {
  int64_t Bytes = 0;
  bool Replay = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("bytes", &ReadShape::Bytes), json::field("replay", &ReadShape::Replay)};
  }
};

// A refusal, a replay and a read that found nothing new leave the session
// as they found it. An answer that does not decode counts as one that took
// output: its riders wait for the next, surely a replay.
bool tookOutput(const pluginapi::Response& resp) {
  if (resp.Error) return false;
  ReadShape a;
  if (!json::decode(resp.Result.text, a)) return true;
  return !a.Replay && a.Bytes > 0;
}

}  // namespace

std::string SharedReads::keyOf(const Job& job) {
  const std::string_view method = job.req.Method;
  const bool read = method.starts_with(wire::kPluginPrefix) && method.substr(wire::kPluginPrefix.size()) == "read";
  if (job.kind != JobKind::Forward || !read) return "";
  terminal::ReadParams p;
  if (!json::decode(job.req.Params.text, p) || !p.Cursor) return "";
  return job.req.Params.text;
}

bool SharedReads::ride(Job& job, uint64_t& ownerLast) {
  if (job.readKey.empty()) return false;
  auto it = groups_.find(job.readKey);
  if (it == groups_.end()) return false;
  Group& g = it->second;
  const Carrier& first = g.carriers.front();
  // Behind a later request of its own client it would run too early; and
  // an unsettled carrier alone may take output that its riders must not.
  if (ownerLast >= first.seq || (!first.settled && g.carriers.size() < 2)) return false;
  ownerLast = g.carriers.back().seq;
  g.riders.push_back(std::move(job));
  return true;
}

void SharedReads::sent(const Job& job) {
  if (!job.readKey.empty()) groups_[job.readKey].carriers.push_back({job.seq});
}

std::vector<Job> SharedReads::answered(const Job& job, const pluginapi::Response& resp) {
  if (job.readKey.empty()) return {};
  auto it = groups_.find(job.readKey);
  if (it == groups_.end() || it->second.carriers.empty() || it->second.carriers.front().seq != job.seq) return {};
  Group& g = it->second;
  const bool settled = g.carriers.front().settled;
  g.carriers.pop_front();
  std::vector<Job> riders;
  if (!settled && tookOutput(resp) && !g.carriers.empty()) {
    // Every identical read after it is a replay now: the session's output
    // has passed their cursor for good. The riders wait for the next.
    for (auto& c : g.carriers) c.settled = true;
  } else {
    // (Riders join an unsettled carrier only with a second behind it, so
    // none is left without one here.)
    riders = std::move(g.riders);
    g.riders.clear();
  }
  if (g.carriers.empty() && g.riders.empty()) groups_.erase(it);
  return riders;
}

}  // namespace devhost
