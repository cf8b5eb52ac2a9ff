#include "devhost/login/login.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "devhost/common/creator_env.h"
#include "devhost/common/server_dir.h"
#include "devhost/common/server_wire.h"
#include "pluginapi/envelope.h"
#include "pluginapi/frame.h"

namespace devhost {

namespace {

// The server answers at once, or as soon as the plugin's answer to the
// create has come; this only bounds a server that hangs.
constexpr std::chrono::seconds kAskLimit{15};
constexpr int kNoShell = 127;

base::Result<wire::LoginResult> askLogin(const std::string& socketPath, const std::string& session);

void say(const std::string& text) {
  const std::string line = "tirn-devhost-login: " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void setVar(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry(name);
  entry += '=';
  std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(entry); });
  entry.append(value);
  env.push_back(std::move(entry));
}

// What a login takes from the password database when the server cannot
// say.
wire::LoginResult fromPasswd() {
  wire::LoginResult r{"/", "/", "/bin/sh"};
  if (const passwd* pw = ::getpwuid(::getuid())) {
    if (pw->pw_dir && pw->pw_dir[0] == '/') r.Home = pw->pw_dir;
    if (pw->pw_shell && pw->pw_shell[0] == '/') r.Shell = pw->pw_shell;
  }
  r.Dir = r.Home;
  return r;
}

std::string userName() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_name ? pw->pw_name : "";
}

wire::LoginResult unanswered(const std::string& why) {
  say(fmt::format("the tirn-devhost server did not say where to start ({}); starting your shell in your home", why));
  return fromPasswd();
}

wire::LoginResult learnLogin() {
  const char* session = std::getenv("TIRN_TERMINAL_SESSION");
  if (session == nullptr || *session == '\0') {
    say("TIRN_TERMINAL_SESSION is not set (this runs as the shell of a tirn-devhost session); starting your shell");
    return fromPasswd();
  }
  auto dir = ServerDir::open();
  if (!dir) return unanswered(dir.error().text());
  auto login = askLogin(dir->socketPath(), session);
  if (!login) return unanswered(login.error().text());
  if (login->Shell.empty()) return unanswered("no shell");
  return *login;
}

// Asks the server at `socketPath` for the login of `session`.
base::Result<wire::LoginResult> askLogin(const std::string& socketPath, const std::string& session) {
  auto fd = dialServer(socketPath);
  if (!fd) return base::fail(fd.error());
  const auto deadline = std::chrono::steady_clock::now() + kAskLimit;
  pluginapi::Request req;
  req.ID = "login";
  req.Method = std::string(wire::kLogin);
  req.Params = json::Raw{json::encode(wire::LoginParams{session})};
  pluginapi::FdWriter w(fd->get());
  w.setDeadline(deadline);
  if (auto st = pluginapi::WriteFrame(w, json::encode(req)); !st) return base::fail(st.error());
  pluginapi::FdReader r(fd->get());
  r.setDeadline(deadline);
  for (;;) {
    auto payload = pluginapi::ReadFrame(r, pluginapi::MaxFrameBytes);
    if (!payload) return base::fail(payload.error());
    auto env = pluginapi::DecodeFrame(*payload);
    if (!env) return base::fail(env.error());
    const auto* resp = pluginapi::asResponse(*env);
    if (resp == nullptr || resp->ID != req.ID) continue;
    if (resp->Error) return base::fail(base::Error::make(resp->Error->text()));
    wire::LoginResult out;
    if (auto st = json::decode(resp->Result.text, out); !st) return base::fail(st.error());
    return out;
  }
}

// `env` with what a login sets: HOME and SHELL from `login`, USER and
// LOGNAME as `user` (when not empty), PWD as `dir`, and no OLDPWD.
std::vector<std::string> loginEnv(std::vector<std::string> env, const wire::LoginResult& login, std::string_view dir,
                                  std::string_view user) {
  setVar(env, "HOME", login.Home);
  setVar(env, "SHELL", login.Shell);
  if (!user.empty()) {
    setVar(env, "USER", user);
    setVar(env, "LOGNAME", user);
  }
  setVar(env, "PWD", dir);
  std::erase_if(env, [](const std::string& kv) { return kv.starts_with("OLDPWD="); });
  if (login.Env) {
    // The creator's, as tmux's update-environment: what it lacks is
    // unset, but for TERM: a session always has a terminal, and the
    // plugin's TERM names it when the creator had none (a script's exec).
    const std::vector<std::string> given = onlyPassed(*login.Env);
    const bool term =
        std::any_of(given.begin(), given.end(), [](const std::string& kv) { return kv.starts_with("TERM="); });
    std::erase_if(env, [&](const std::string& kv) {
      const std::string_view name = std::string_view(kv).substr(0, kv.find('='));
      return passedToSessions(name) && (term || name != "TERM");
    });
    env.insert(env.end(), given.begin(), given.end());
  }
  return env;
}

// `word` for a POSIX shell, in single quotes.
std::string shellQuote(std::string_view word) {
  std::string out(1, '\'');
  for (const char c : word) {
    if (c == '\'') out.append("'\\''");
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The command line of a login shell that runs `command`: the words quoted
// one by one, and exec'd, so that the session ends with the command.
std::string shellCommand(const std::vector<std::string>& command) {
  std::string line = "exec";
  for (const std::string& word : command) {
    line.push_back(' ');
    line.append(shellQuote(word));
  }
  return line;
}

// Argument zero of a login shell: "-" and the shell's file name.
std::string loginArgv0(std::string_view shell) {
  std::string argv0(1, '-');
  argv0.append(base::baseName(shell));
  return argv0;
}

// Changes to the login's directory, else to its home, else to "/"; returns
// where it went.
std::string enterDir(const wire::LoginResult& login) {
  if (::chdir(login.Dir.c_str()) == 0) return login.Dir;
  say(fmt::format("cd {}: {}; starting in {}", login.Dir, base::errnoText(errno), login.Home));
  if (::chdir(login.Home.c_str()) == 0) return login.Home;
  (void)!::chdir("/");
  return std::string(1, '/');
}

}  // namespace

int runLogin() {
  const wire::LoginResult login = learnLogin();
  const std::string dir = enterDir(login);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env = loginEnv(std::move(env), login, dir, userName());
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::string argv0 = loginArgv0(login.Shell);
  std::string dashC = "-c", line = shellCommand(login.Command);
  char* interactive[] = {argv0.data(), nullptr};
  char* running[] = {argv0.data(), dashC.data(), line.data(), nullptr};
  ::execve(login.Shell.c_str(), login.Command.empty() ? interactive : running, envp.data());
  say(fmt::format("exec {}: {}", login.Shell, base::errnoText(errno)));
  return kNoShell;
}

}  // namespace devhost
