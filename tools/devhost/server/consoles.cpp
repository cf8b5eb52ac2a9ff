#include "devhost/server/consoles.h"

namespace devhost {

const base::Error ErrBadConsoleParams = base::Error::sentinel("bad console parameters");
const base::Error ErrConsoleTaken = base::Error::sentinel("this client has a web console already");

base::Result<const Console*> Consoles::start(uint64_t client, const wire::WebParams& params,
                                             const std::string& serverSocket, const std::string& startDir) {
  if (running_.contains(client)) return base::fail(ErrConsoleTaken);
  if (!start_) return base::fail(base::Error::make("this server serves no web console"));
  auto console = start_(params, serverSocket, startDir);
  if (!console) return base::fail(console.error());
  const Console* c = console->get();
  running_.emplace(client, std::move(*console));
  return c;
}

base::Result<std::vector<std::string>> Consoles::newLinks() const {
  std::vector<std::string> urls;
  for (const auto& [client, console] : running_) {
    auto url = console->newLinkURL();
    if (!url) return base::fail(url.error());
    urls.push_back(std::move(*url));
  }
  return urls;
}

void Consoles::stopOf(uint64_t client) {
  auto it = running_.find(client);
  if (it == running_.end()) return;
  it->second->stop();
  stopping_.push_back(std::move(it->second));
  running_.erase(it);
}

std::vector<std::string> Consoles::reap() {
  std::vector<std::string> ended;
  for (auto it = stopping_.begin(); it != stopping_.end();) {
    if (!(*it)->ended()) {
      ++it;
      continue;
    }
    ended.push_back((*it)->origin());
    it = stopping_.erase(it);
  }
  return ended;
}

void Consoles::clear() {
  running_.clear();
  stopping_.clear();
}

}  // namespace devhost
