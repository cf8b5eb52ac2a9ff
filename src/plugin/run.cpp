#include "plugin/run.h"

#include <fmt/format.h>

#include "plugin/config.h"
#include "plugin/conn.h"
#include "plugin/handshake.h"
#include "plugin/serve.h"
#include "terminal/manager.h"

namespace plugin {

base::Status run(const base::Logger& log) {
  auto cfg = loadConfig();
  if (!cfg) return base::fail(cfg.error());
  // The connection closes on every way out, after the manager's CloseAll.
  auto conn = Conn::dial(cfg->Socket, cfg->HandshakeTimeout);
  if (!conn) return base::fail(base::prefix(fmt::format("连接主壳 socket {}", cfg->Socket), conn.error()));
  if (auto s = handshake(*conn, *cfg); !s) return s;
  log.info("hello 完成", {{"plugin_id", cfg->PluginID}, {"version", cfg->Version}});
  if (cfg->HistoryDir.empty())
    log.warn("命令历史未启用：TIRN_STATE_DIR 未设置或 TIRN_TERMINAL_HISTORY=off，write 输入不落盘");
  terminal::Options opts;
  opts.MaxSessions = cfg->MaxSessions;
  opts.IdleTimeout = cfg->IdleTimeout;
  opts.Shell = cfg->Shell;
  opts.ReplayBytes = cfg->ReplayBytes;
  opts.HomeDir = cfg->HomeDir;
  opts.History = cfg->History;
  opts.WriteBudget = cfg->WriteBudget;
  auto mgr = terminal::Manager::New(opts);
  auto served = serve(*conn, *mgr, log, *cfg);
  mgr->CloseAll();
  return served;
}

}  // namespace plugin
