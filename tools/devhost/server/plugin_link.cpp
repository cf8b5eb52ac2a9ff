#include "devhost/server/plugin_link.h"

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
// options' back.
std::vector<std::string> pluginEnv(const PluginOptions& opts) {
  std::vector<std::string> env;
  for (auto& kv : host::currentEnviron())
    if (!kv.starts_with("TIRN_")) env.push_back(std::move(kv));
  host::setEnv(env, "TIRN_STATE_DIR", opts.stateDir);
  for (const auto& [name, value] : opts.settings) host::setEnv(env, name, value);
  return env;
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

base::Result<host::Plugin> startPlugin(const PluginOptions& opts) {
  host::StartOptions so;
  so.binary = opts.plugin;
  so.env = pluginEnv(opts);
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
