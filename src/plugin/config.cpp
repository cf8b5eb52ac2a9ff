#include "plugin/config.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "pluginapi/envelope.h"

namespace plugin {

extern const char kManifestBytes[];
extern const std::size_t kManifestSize;

namespace {

std::string_view envRaw(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// The fallback base under /tmp must be a real directory of ours, closed to
// everyone else: another user could otherwise plant or watch our shells' home.
base::Status checkPrivateDir(const std::string& path) {
  if (base::isPrivateDir(path)) return {};
  return base::fail(base::Error::make(fmt::format("{} 不是当前用户私有的目录", path)));
}

}  // namespace

std::string_view manifestBytes() { return {kManifestBytes, kManifestSize}; }

int64_t envLimitedInt(const char* name, int64_t def, int64_t max) {
  const std::string_view v = base::trimSpace(envRaw(name));
  if (v.empty()) return def;
  auto n = base::parseInt64(v);
  return n ? terminal::bounded(*n, def, max) : def;
}

std::string envString(const char* name, std::string_view def) {
  const std::string_view v = base::trimSpace(envRaw(name));
  return std::string(v.empty() ? def : v);
}

bool envBool(const char* name, bool def) {
  const std::string v = base::toLower(base::trimSpace(envRaw(name)));
  if (v == "1" || v == "on" || v == "yes" || v == "true" || v == "enabled") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false" || v == "disabled") return false;
  return def;
}

terminal::HistoryOptions loadHistoryOptions() {
  terminal::HistoryOptions h;
  h.MaxEntries = envLimitedInt("TIRN_TERMINAL_HISTORY_MAX", 200, 1000);
  h.MaxEntryBytes = envLimitedInt("TIRN_TERMINAL_HISTORY_ENTRY_BYTES", 4096, 65536);
  h.MaxSessions = envLimitedInt("TIRN_TERMINAL_HISTORY_SESSIONS", 50, 500);
  const std::string_view state = base::trimSpace(envRaw("TIRN_STATE_DIR"));
  if (!state.empty() && envBool("TIRN_TERMINAL_HISTORY", true)) {
    h.Dir = base::joinPath(state, "history");
  } else {
    h.Disabled = true;
  }
  return h;
}

base::Result<std::string> loadHomeDir() {
  std::string base(base::trimSpace(envRaw("TIRN_STATE_DIR")));
  const bool fallback = base.empty();
  if (fallback) base = base::joinPath("/tmp", fmt::format("tirn-terminal-{}", ::getuid()));
  std::string home = base::joinPath(base, "home");
  auto failed = [&](const base::Error& cause) {
    return base::fail(base::prefix(fmt::format("创建终端 home 目录 {}", home), cause));
  };
  // The shared fallback base is checked before anything is made inside it.
  if (fallback) {
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return failed(base::pathError("mkdir", base, errno));
    if (auto s = checkPrivateDir(base); !s) return failed(s.error());
  }
  if (auto s = base::mkdirAll(home, 0700); !s) return failed(s.error());
  return home;
}

base::Result<Config> loadConfig() {
  Manifest m;
  if (auto s = json::decode(manifestBytes(), m); !s)
    return base::fail(base::prefix("解析内嵌 manifest.json", s.error()));
  if (m.Protocol != pluginapi::kProtocol)
    return base::fail(base::Error::make(fmt::format("info.json.protocol={} 与 SDK 协议 {} 不一致",
                                                    base::quote(m.Protocol), base::quote(pluginapi::kProtocol))));
  Config c;
  c.Socket = envRaw("TIRN_PLUGIN_SOCK");
  c.PluginID = envRaw("TIRN_PLUGIN_ID");
  c.Token = envRaw("TIRN_PLUGIN_TOKEN");
  c.StartedAt = base::now();
  c.Version = m.Version;
  c.RequiresTirn = m.RequiresTirn;
  c.Capabilities = m.Capabilities;
  c.MaxSessions = envLimitedInt("TIRN_TERMINAL_MAX_SESSIONS", 4, 16);
  c.IdleTimeout = std::chrono::seconds(envLimitedInt("TIRN_TERMINAL_IDLE_SEC", 1800, 86400));
  c.Shell = envString("TIRN_TERMINAL_SHELL", "/bin/bash");
  c.ReplayBytes = envLimitedInt("TIRN_TERMINAL_REPLAY_BYTES", 65536, 4194304);
  c.History = loadHistoryOptions();
  // For tests only: deadlines a test would otherwise wait out, shorter.
  c.WriteBudget = std::chrono::milliseconds(envLimitedInt("TIRN_TERMINAL_TEST_WRITE_BUDGET_MS", 0, 6400));
  c.HandshakeTimeout = std::chrono::milliseconds(
      envLimitedInt("TIRN_TERMINAL_TEST_HANDSHAKE_MS", kHandshakeTimeout.count(), kHandshakeTimeout.count()));
  c.HistoryDir = c.History.Dir;
  if (c.PluginID.empty()) c.PluginID = m.ID;
  if (c.Socket.empty()) return base::fail(base::Error::make("缺少环境变量 TIRN_PLUGIN_SOCK"));
  auto home = loadHomeDir();
  if (!home) return base::fail(home.error());
  c.HomeDir = *home;
  return c;
}

}  // namespace plugin
