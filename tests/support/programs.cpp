#include "support/programs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "host/process.h"
#include "support/test_helpers.h"

namespace testsupport {

Ran run(const host::TempDir& dir, const std::string& path, const std::vector<std::string>& args,
        const std::vector<std::string>& env, int stdoutFd, std::chrono::milliseconds limit) {
  static std::atomic<int> seq = 0;
  const int n = ++seq;
  const std::string outPath = dir.file("out." + std::to_string(n));
  const std::string errPath = dir.file("err." + std::to_string(n));
  base::UniqueFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  base::UniqueFd err(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  host::SpawnOptions o;
  o.path = path;
  o.args = args;
  o.env = host::currentEnviron();
  for (const auto& kv : env) host::setEnv(o.env, kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
  o.stdoutFd = stdoutFd >= 0 ? stdoutFd : out.get();
  o.stderrFd = err.get();
  o.newSession = true;
  Ran r;
  auto p = host::Process::spawn(o);
  if (!p) {
    ADD_FAILURE() << p.error().text();
    return r;
  }
  auto st = p->wait(limit);
  if (!st) {
    ADD_FAILURE() << path << ": " << st.error().text();
    return r;
  }
  r.status = st->exited() ? st->code : 128 + st->signal;
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return r;
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
  return "";
}

}  // namespace testsupport
