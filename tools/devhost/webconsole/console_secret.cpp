#include "devhost/webconsole/console_secret.h"

#include "base/random.h"
#include "devhost/webconsole/web_access.h"

namespace devhost {

namespace {

// The index of `key` in `keys`, comparing with every one of them.
std::optional<size_t> find(const std::deque<std::string>& keys, std::string_view key) {
  std::optional<size_t> at;
  for (size_t i = 0; i < keys.size(); ++i)
    if (tokensEqual(keys[i], key) && !at) at = i;
  return at;
}

void keep(std::deque<std::string>& keys, std::string key, size_t max) {
  keys.push_back(std::move(key));
  while (keys.size() > max) keys.pop_front();
}

}  // namespace

base::Result<std::string> ConsoleSecrets::newLink() {
  auto key = newConsoleToken();
  if (!key) return base::fail(key.error());
  const base::MutexLock lock(mu_);
  keep(links_, *key, kMaxLinks);
  return key;
}

base::Result<std::optional<std::string>> ConsoleSecrets::exchange(std::string_view link) {
  auto secret = newConsoleToken();
  if (!secret) return base::fail(secret.error());
  const base::MutexLock lock(mu_);
  const auto at = find(links_, link);
  if (!at) return std::optional<std::string>();
  links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(*at));
  keep(secrets_, *secret, kMaxSecrets);
  return std::optional<std::string>(std::move(*secret));
}

bool ConsoleSecrets::knows(std::string_view secret) const {
  const base::MutexLock lock(mu_);
  return find(secrets_, secret).has_value();
}

}  // namespace devhost
