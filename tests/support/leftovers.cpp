#include "support/leftovers.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "host/process.h"
#include "support/proc_probe.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string commandLine(pid_t pid) {
  std::string words = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : words)
    if (c == '\0') c = ' ';
  return words;
}

}  // namespace

std::vector<pid_t> processesNaming(const std::string& text) {
  std::vector<pid_t> out;
  for (const auto& name : dirNames("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid() || !alive(pid)) continue;
    if (commandLine(pid).contains(text) || slurp("/proc/" + name + "/environ").contains(text)) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> processesFrom(const std::string& dir) {
  std::vector<pid_t> out = processesNaming(dir);
  for (const auto& name : dirNames("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid() || !alive(pid) || std::ranges::find(out, pid) != out.end()) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + name + "/exe", ec).string();
    if (!ec && exe.starts_with(dir)) out.push_back(pid);
  }
  std::ranges::sort(out);
  return out;
}

std::string describeProcess(pid_t pid) { return std::to_string(pid) + " " + commandLine(pid); }

std::vector<std::string> killProcessesNaming(const std::string& dir) {
  std::vector<std::string> found;
  if (dir.empty()) return found;
  // Only paths inside it: another directory's name may start with this one's.
  const std::string inside = dir + "/";
  for (const pid_t pid : processesNaming(inside)) found.push_back(describeProcess(pid));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (auto left = processesNaming(inside); !left.empty(); left = processesNaming(inside)) {
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  return found;
}

DevhostScope::DevhostScope(std::string devhost, std::string dir, std::string runDir)
    : devhost_(std::move(devhost)), dir_(std::move(dir)), runDir_(std::move(runDir)) {}

std::vector<std::string> DevhostScope::end() {
  if (dir_.empty()) return {};
  if (::access((runDir_ + "/tirn-devhost/server.sock").c_str(), F_OK) == 0) {
    host::SpawnOptions o;
    o.path = devhost_;
    o.args = {"kill-server"};
    o.env = host::currentEnviron();
    host::setEnv(o.env, "XDG_RUNTIME_DIR", runDir_);
    o.newSession = true;
    if (auto k = host::Process::spawn(o)) (void)k->wait(30s);
  }
  return killProcessesNaming(std::exchange(dir_, ""));
}

}  // namespace testsupport
