#include "e2e/private_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace e2e {

using namespace std::chrono_literals;

base::Result<PrivateServer> PrivateServer::start(const std::string& devhost, std::string_view figure) {
  std::string tmpl = fmt::format("/tmp/tirn-{}-XXXXXX", figure);
  if (::mkdtemp(tmpl.data()) == nullptr) return base::fail(base::pathError("mkdtemp", tmpl, errno));
  PrivateServer s;
  s.devhost_ = devhost;
  s.dir_ = tmpl;
  const std::string run = s.dir_ + "/run";
  ::mkdir(run.c_str(), 0700);
  s.state_ = s.dir_ + "/state";
  s.socket_ = run + "/tirn-devhost/server.sock";
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) s.env_.emplace_back(*e);
  s.env_.push_back("XDG_RUNTIME_DIR=" + run);
  auto keeper = Child::start({.argv = s.argv({"exec", "--", "sleep", "3600"}), .env = s.env_});
  if (!keeper) return base::fail(keeper.error());
  s.keeper_.emplace(std::move(*keeper));
  for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    s.conn_.emplace(s.socket_);
    if (s.conn_->ok() && s.conn_->call("devhost.info", "")) return s;
    s.conn_.reset();
  }
  return base::fail(base::Error::make(fmt::format("no server answered on {} within 20 s", s.socket_)));
}

PrivateServer::PrivateServer(PrivateServer&& o) noexcept
    : devhost_(std::move(o.devhost_)),
      dir_(std::exchange(o.dir_, {})),
      state_(std::move(o.state_)),
      socket_(std::move(o.socket_)),
      env_(std::move(o.env_)),
      keeper_(std::move(o.keeper_)),
      conn_(std::move(o.conn_)) {}

std::vector<std::string> PrivateServer::argv(std::vector<std::string> extra) const {
  std::vector<std::string> a = {devhost_, "--state", state_, "--set", "TIRN_TERMINAL_MAX_SESSIONS=16"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

void PrivateServer::stop() {
  if (dir_.empty()) return;
  conn_.reset();
  if (keeper_) {
    if (auto k = Child::start({.argv = argv({"kill-server"}), .env = env_})) k->waitExited(20s);
    keeper_->waitExited(20s);
    keeper_.reset();
  }
  std::filesystem::remove_all(dir_);
  dir_.clear();
}

}  // namespace e2e
