// Start-up: the server goes into the background at once, takes its
// signals through a descriptor, opens its directory and socket, starts the
// plugin, and tells the command that started it "ready" or why not.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/log.h"
#include "devhost/common/accept_backoff.h"
#include "devhost/common/state_dir_check.h"
#include "devhost/server/plugin_link.h"
#include "devhost/server/server.h"
#include "devhost/server/server_loop.h"

namespace devhost {

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Leaves the process group and terminal of the command that started us;
// that command waits for the parent to exit and then for our word on
// standard output.
bool daemonize() {
  const pid_t pid = ::fork();
  if (pid < 0) {
    writeAll(STDOUT_FILENO, fmt::format("fork: {}\n", base::errnoText(errno)));
    return false;
  }
  if (pid > 0) ::_exit(0);
  ::setsid();
  if (::chdir("/") != 0) {
    // "/" is always there; nothing relies on the directory anyway.
  }
  return true;
}

// SIGTERM and SIGINT arrive on a descriptor the loop polls; SIGPIPE and
// SIGHUP (the starting terminal going away) are ignored. The plugin starts
// with default dispositions and an empty mask all the same (host::Process).
base::Result<base::UniqueFd> serverSignals() {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR || ::signal(SIGHUP, SIG_IGN) == SIG_ERR)
    return base::fail(base::prefix("signal", base::Error::sys(errno)));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
    return base::fail(base::prefix("sigprocmask", base::Error::sys(errno)));
  base::UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) return base::fail(base::prefix("signalfd", base::Error::sys(errno)));
  return fd;
}

// Standard output is the starter's pipe until the word is given; then it
// is /dev/null, so the starter sees the end of the pipe.
void announce(std::string_view word) {
  writeAll(STDOUT_FILENO, std::string(word) + "\n");
  base::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null) ::dup2(null.get(), STDOUT_FILENO);
}

}  // namespace

int runServer(const Options& given, ConsoleStart consoles) {
  Options opts = given;
  opts.stateDir = absolutePath(opts.stateDir);
  opts.plugin = absolutePath(opts.plugin);
  if (!daemonize()) return 1;
  const base::Logger log(base::Level::Info, STDERR_FILENO);
  auto fail = [&](const base::Error& err) {
    log.error("server did not start", {{"error", err.text()}});
    announce(err.text());
    return 1;
  };
  auto signals = serverSignals();
  if (!signals) return fail(signals.error());
  auto dir = ServerDir::open();
  if (!dir) return fail(dir.error());
  auto listener = host::Listener::listen(dir->socketPath());
  if (!listener) return fail(listener.error());
  // Held open while the server runs: what the check found stays what the
  // server works in.
  auto stateDir = prepareStateDir(opts.stateDir);
  if (!stateDir) return fail(stateDir.error());
  auto plugin = startPlugin({opts.plugin, opts.stateDir, opts.settings, opts.pluginHome}, dir->socketPath());
  if (!plugin) return fail(plugin.error());
  // After the plugin's start, so that it and its shells keep the usual
  // soft limit.
  const unsigned long descriptors = raiseDescriptorLimit();
  log.info("server started", {{"pid", std::to_string(::getpid())},
                              {"socket", dir->socketPath()},
                              {"plugin", opts.plugin},
                              {"plugin_pid", std::to_string(plugin->pid())},
                              {"state_dir", opts.stateDir},
                              {"descriptors", std::to_string(descriptors)}});
  announce("ready");
  // One heap for every thread: what the I/O pool's threads allocate and
  // free (a turn's reads) stays in the one arena the loop uses too, rather
  // than a few megabytes kept in an arena per thread; the loop gives freed
  // pages back with malloc_trim (loop.cpp).
  ::mallopt(M_ARENA_MAX, 1);
  Server server(opts, std::move(*dir), std::move(*listener), std::move(*plugin), std::move(*signals),
                std::move(consoles));
  return server.run();
}

}  // namespace devhost
