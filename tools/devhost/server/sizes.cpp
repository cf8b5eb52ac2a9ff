// The latest client's size per session (sizes.h).
#include "devhost/server/sizes.h"

namespace devhost {

void Sizes::show(uint64_t client, const std::string& session) { clients_[client].session = session; }

bool Sizes::told(uint64_t client, Size size) {
  if (size.cols < 1 || size.rows < 1 || size.cols > kMax || size.rows > kMax) return false;
  clients_[client].size = size;
  return true;
}

void Sizes::active(uint64_t client, Clock::time_point when) { clients_[client].active = when; }

std::optional<Sizes::Size> Sizes::of(const std::string& session) const {
  if (session.empty()) return std::nullopt;
  const Client* latest = nullptr;
  for (const auto& [id, c] : clients_)
    if (c.session == session && c.size && (latest == nullptr || c.active > latest->active)) latest = &c;
  if (latest == nullptr) return std::nullopt;
  return latest->size;
}

std::optional<Sizes::Size> Sizes::sizeOf(uint64_t client) const {
  auto it = clients_.find(client);
  if (it == clients_.end()) return std::nullopt;
  return it->second.size;
}

}  // namespace devhost
