#include "support/proc_probe.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

namespace testsupport {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

std::string procDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

}  // namespace

int openFDs(pid_t pid) { return countEntries(procDir(pid) + "/fd"); }

int threadCount(pid_t pid) { return countEntries(procDir(pid) + "/task"); }

int64_t rssKB(pid_t pid) {
  std::istringstream in(slurp(procDir(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return -1;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& tid : dirNames(procDir(pid) + "/task")) {
    std::istringstream in(slurp(procDir(pid) + "/task/" + tid + "/children"));
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

std::vector<std::string> environOf(pid_t pid) {
  std::vector<std::string> out;
  const std::string raw = slurp(procDir(pid) + "/environ");
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\0') continue;
    out.push_back(raw.substr(start, i - start));
    start = i + 1;
  }
  if (start < raw.size()) out.push_back(raw.substr(start));
  return out;
}

std::vector<pid_t> processesWithEnv(const std::string& entry) {
  std::vector<pid_t> out;
  for (const auto& name : dirNames("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto env = environOf(pid);
    if (std::find(env.begin(), env.end(), entry) != env.end() && alive(pid)) out.push_back(pid);
  }
  return out;
}

bool alive(pid_t pid) {
  const std::string stat = slurp(procDir(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testsupport
