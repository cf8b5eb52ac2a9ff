#include "devhost/server/plugin_link.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/strings.h"

namespace devhost {

namespace {

// The kernel closes the plugin's socket a moment before the process
// becomes reapable.
constexpr std::chrono::milliseconds kExitGrace{1000};

std::string lastLine(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find_last_of('\n', text.size() - 1);
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    line = base::trimSpace(line);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text = text.substr(0, nl);
  }
  return "";
}

// The plugin's environment: ours, so the shells get PATH, LANG and the like,
// without TIRN_* variables that would change the plugin behind the
// options' back. As many sessions as the plugin allows unless a setting
// says otherwise; the shell is the login helper, which runs the one a
// TIRN_TERMINAL_SHELL setting names in its place (server/logins.cpp); and
// the mark of our sessions for their shells.
std::vector<std::string> pluginEnv(const PluginOptions& opts, std::string_view serverSocket) {
  std::vector<std::string> env;
  for (auto& kv : host::currentEnviron())
    if (!kv.starts_with("TIRN_")) env.push_back(std::move(kv));
  host::setEnv(env, kSessionEnv, serverSocket);
  host::setEnv(env, "TIRN_STATE_DIR", opts.stateDir);
  host::setEnv(env, kMaxSessionsSetting, std::to_string(kMaxSessions));
  for (const auto& [name, value] : opts.settings) host::setEnv(env, name, value);
  if (!opts.pluginHome) host::setEnv(env, "TIRN_TERMINAL_SHELL", loginHelperPath());
  return env;
}

base::Status checkLoginHelper() {
  const std::string path = loginHelperPath();
  if (::access(path.c_str(), X_OK) == 0) return {};
  return base::fail(base::Error::make(
      fmt::format("the login helper {}: {} (it belongs beside tirn-devhost; --plugin-home does without it)", path,
                  base::errnoText(errno))));
}

}  // namespace

std::string pluginEnding(const host::ExitStatus& st, std::string_view stderrText) {
  std::string line = lastLine(stderrText);
  if (line.empty()) return st.text();
  return fmt::format("{}: {}", st.text(), line);
}

std::optional<std::string> pluginExitText(host::Plugin& p) {
  std::optional<host::ExitStatus> st = p.exitStatus();
  if (!st) {
    if (auto w = p.waitExit(kExitGrace)) st = *w;
  }
  if (!st) return std::nullopt;
  return "the plugin exited (" + pluginEnding(*st, p.stderrText()) + ")";
}

base::Result<host::Plugin> startPlugin(const PluginOptions& opts, std::string_view serverSocket) {
  if (!opts.pluginHome) {
    if (auto st = checkLoginHelper(); !st) return base::fail(st.error());
  }
  host::StartOptions so;
  so.binary = opts.plugin;
  so.env = pluginEnv(opts, serverSocket);
  so.timeout = kPluginCallTimeout;
  auto p = host::Plugin::start(std::move(so));
  if (!p) return base::fail(base::prefix("start the plugin", p.error()));
  if (auto hello = p->handshake(); !hello) {
    if (auto ended = pluginExitText(*p)) return base::fail(base::Error::make(*ended));
    return base::fail(base::prefix("hello with the plugin", hello.error()));
  }
  return std::move(*p);
}

}  // namespace devhost
