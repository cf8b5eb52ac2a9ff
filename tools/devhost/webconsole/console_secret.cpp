#include "devhost/webconsole/console_secret.h"

#include <algorithm>

#include "base/random.h"
#include "devhost/webconsole/web_access.h"

namespace devhost {

namespace {

// The index of `key` in `keys`, comparing with every one of them.
template <class Keys>
std::optional<size_t> find(const Keys& keys, std::string_view key) {
  std::optional<size_t> at;
  for (size_t i = 0; i < keys.size(); ++i)
    if (tokensEqual(keys[i].key, key) && !at) at = i;
  return at;
}

}  // namespace

void ConsoleSecrets::expireLocked(Clock::time_point now) {
  std::erase_if(links_, [&](const Link& l) { return now - l.made >= kLinkLife; });
  std::erase_if(secrets_, [&](const Secret& s) { return s.open == 0 && now - s.lastClosed >= kSecretLife; });
}

base::Result<std::string> ConsoleSecrets::newLink() {
  auto key = newConsoleToken();
  if (!key) return base::fail(key.error());
  const auto now = now_();
  const base::MutexLock lock(mu_);
  expireLocked(now);
  links_.push_back({*key, now});
  while (links_.size() > kMaxLinks) links_.pop_front();
  return key;
}

base::Result<std::optional<std::string>> ConsoleSecrets::exchange(std::string_view link) {
  auto secret = newConsoleToken();
  if (!secret) return base::fail(secret.error());
  const auto now = now_();
  const base::MutexLock lock(mu_);
  expireLocked(now);
  const auto at = find(links_, link);
  if (!at) return std::optional<std::string>();
  links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(*at));
  secrets_.push_back({*secret, 0, now});
  while (secrets_.size() > kMaxSecrets) {
    const auto idle = std::ranges::find_if(secrets_, [](const Secret& s) { return s.open == 0; });
    secrets_.erase(idle != secrets_.end() ? idle : secrets_.begin());
  }
  return std::optional<std::string>(std::move(*secret));
}

std::shared_ptr<void> ConsoleSecrets::use(std::string_view secret) {
  const base::MutexLock lock(mu_);
  expireLocked(now_());
  const auto at = find(secrets_, secret);
  if (!at) return nullptr;
  Secret& s = secrets_[*at];
  ++s.open;
  return std::shared_ptr<void>(static_cast<void*>(this), [this, key = s.key](void*) { release(key); });
}

void ConsoleSecrets::release(const std::string& secret) {
  const auto now = now_();
  const base::MutexLock lock(mu_);
  for (Secret& s : secrets_)
    if (s.key == secret && s.open > 0) {
      --s.open;
      s.lastClosed = now;
    }
}

}  // namespace devhost
