// links: tirn_plugin
// The params of every terminal verb, through the real handler: the first
// byte picks the verb (its index in terminalVerbs), the rest is the params
// text as the envelope would keep it. The manager behind it cannot open a pseudo-terminal, so no shell
// ever starts, but every decode, check, lookup and history call runs.
//
// Promises: the handler answers with one of the eight codes or with a result
// that is valid JSON, and no session id from the params reaches a path: the
// history directory stays empty and files planted beside it stay put.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/config.h"
#include "plugin/methods.h"
#include "terminal/manager.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "params_fuzz: %s\n", what);
  std::abort();
}

// A private directory: "history" is the store's directory, the planted
// files beside it are what a traversing session id would reach.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    path = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/tirn-pfuzz-XXXXXX" : "/tmp/tirn-pfuzz-XXXXXX";
    check(::mkdtemp(path.data()) != nullptr, "mkdtemp");
    for (const char* name : {"victim", "session-x.json", "session-.json"}) {
      const int fd = ::open((path + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      check(fd >= 0, "plant a file");
      ::close(fd);
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const ScratchDir& scratch() {
  static const ScratchDir dir;
  return dir;
}

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

std::unique_ptr<terminal::Manager> manager() {
  terminal::Options o;
  o.MaxSessions = 4;
  o.Shell = "/bin/sh";
  o.HomeDir = scratch().path + "/home";
  o.History.Dir = scratch().path + "/history";
  return terminal::Manager::New(o, {.open = [] { return terminal::openPTYAt("/nonexistent/ptmx"); }});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<std::string_view>& verbs = plugin::terminalVerbs();
  const std::string_view verb = verbs[data[0] % verbs.size()];
  json::Raw raw;
  raw.text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

  static const std::set<std::string> planted = names(scratch().path);
  plugin::Config cfg;
  cfg.MaxSessions = 4;
  auto mgr = manager();
  pluginapi::Response resp;
  const auto ctx = terminal::Context::withTimeout(std::chrono::seconds(10));
  auto result = plugin::handleTerminalVerb(ctx, verb, raw, *mgr, resp, cfg);
  if (!result) {
    check(pluginapi::codeSentinel(result.error().Code) != nullptr, "a known error code");
  } else {
    check(static_cast<bool>(json::validate(*result)), "the result is valid JSON");
  }
  check(names(scratch().path + "/history").empty(), "nothing is written to the history directory");
  auto now = names(scratch().path);
  now.erase("history");
  now.erase("home");
  check(now == planted, "files beside the history directory stay put");
  return 0;
}
