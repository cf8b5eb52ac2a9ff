// The process configuration: the compiled-in manifest plus the environment
// the host sets, read once at start-up into one immutable record.
//
// Malformed or out-of-range settings never fail: they fall back to their
// default or are clamped to their maximum. Only a broken manifest, a missing
// "TIRN_PLUGIN_SOCK" and a home directory that cannot be made (or a fallback
// base under /tmp that is not private to this user) stop the start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "terminal/types.h"

namespace plugin {

struct Manifest {
  std::string ID;
  std::string Version;
  std::string Protocol;
  std::string RequiresTirn;
  std::vector<std::string> Capabilities;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &Manifest::ID), json::field("version", &Manifest::Version),
                      json::field("protocol", &Manifest::Protocol),
                      json::field("requires_tirn", &Manifest::RequiresTirn),
                      json::field("capabilities", &Manifest::Capabilities)};
  }
};

// The bound of the hello exchange, and of the connect before it.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{2000};

struct Config {
  std::string Socket;
  std::string PluginID;
  std::string Token;
  std::string Version;
  std::string RequiresTirn;
  std::vector<std::string> Capabilities;
  base::Time StartedAt;
  int64_t MaxSessions = 0;
  base::Duration IdleTimeout{0};
  std::string Shell;
  int64_t ReplayBytes = 0;
  std::string HomeDir;
  std::string HistoryDir;
  terminal::HistoryOptions History;
  // Shorter than their defaults for tests only (TIRN_TERMINAL_TEST_*): a
  // write to a terminal that takes nothing (zero: the default), and the
  // connect and hello (handshake.h).
  base::Duration WriteBudget{0};
  std::chrono::milliseconds HandshakeTimeout = kHandshakeTimeout;
};

// The compiled-in manifest.json bytes.
std::string_view manifestBytes();

base::Result<Config> loadConfig();
// Creates the terminal home directory and returns its path.
base::Result<std::string> loadHomeDir();
terminal::HistoryOptions loadHistoryOptions();

// Bounded integer: trimmed decimal; malformed, zero or negative gives the
// default, above the maximum gives the maximum.
int64_t envLimitedInt(const char* name, int64_t def, int64_t max);
// Trimmed value, or the default when blank.
std::string envString(const char* name, std::string_view def);
// "1 on yes true enabled" / "0 no off false disabled", any case, trimmed;
// anything else gives the default.
bool envBool(const char* name, bool def);

}  // namespace plugin
