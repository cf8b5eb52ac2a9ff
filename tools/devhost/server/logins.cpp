#include "devhost/server/logins.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"

namespace devhost {

namespace {

// The plugin answers a create as soon as the shell has started; this is
// only a bound for a create it never answers.
constexpr auto kLoginWait = std::chrono::seconds(10);

std::string userHome() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  return "/";
}

// The TIRN_TERMINAL_SHELL of the settings (the last one given), else the
// user's shell from the password database.
std::string userShell(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string given;
  for (const auto& [name, value] : settings)
    if (name == "TIRN_TERMINAL_SHELL") given = std::string(base::trimSpace(value));
  if (!given.empty()) return given;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && pw->pw_shell[0] == '/') return pw->pw_shell;
  return "/bin/sh";
}

}  // namespace

Logins::Logins(const Options& opts) : home_(userHome()) {
  if (!opts.pluginHome) shell_ = userShell(opts.settings);
}

base::Result<wire::LoginResult> Logins::grant(int64_t pid, const std::string& session, Mark& m) const {
  if (m.shellPID <= 0 || pid != m.shellPID)
    return base::fail(base::Error::make(
        fmt::format("the login of session {} belongs to its shell, not to process {}", session, pid)));
  if (m.loginTaken) return base::fail(base::Error::make(fmt::format("the login of session {} was taken", session)));
  m.loginTaken = true;
  return wire::LoginResult{home_, m.startDir.empty() ? home_ : m.startDir, shell_};
}

void Logins::wait(uint64_t conn, pluginapi::Request req, std::string session) {
  waiting_.push_back({conn, std::move(req), std::move(session), Clock::now() + kLoginWait});
}

std::vector<Logins::Waiting> Logins::takeFor(const std::string& session) {
  std::vector<Waiting> out;
  std::erase_if(waiting_, [&](Waiting& w) {
    if (w.session != session) return false;
    out.push_back(std::move(w));
    return true;
  });
  return out;
}

std::vector<Logins::Waiting> Logins::takeExpired(Clock::time_point now,
                                                 const std::function<bool(uint64_t)>& connected) {
  std::vector<Waiting> out;
  std::erase_if(waiting_, [&](Waiting& w) {
    const bool here = connected(w.conn);
    if (here && now < w.until) return false;
    if (here) out.push_back(std::move(w));
    return true;
  });
  return out;
}

}  // namespace devhost
