// Closing a session hangs up its terminal, as logging out of sshd or tmux
// does: the shell passes the hang-up to its jobs, which job control has put
// in process groups of their own where the kills of the shell's group never
// reach. Jobs that ignore the hang-up (nohup, trap '' HUP) live on. The same
// holds however the session ends: closed by its owner, swept when idle, or
// closed with all others at shutdown.
#include <signal.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/plugin_fixture.h"
#include "support/proc_probe.h"
#include "support/terminal_calls.h"

namespace {

using testsupport::alive;
using testsupport::baseEnv;
using testsupport::callOK;
using testsupport::eventually;
using testsupport::num;
using testsupport::readUntil;
using testsupport::startReady;
using testsupport::typeText;

bool isSleep(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm == "sleep";
}

// Kills what the test started and what may have outlived its session.
struct SleepReaper {
  std::vector<pid_t> pids;
  ~SleepReaper() {
    for (const pid_t p : pids)
      if (alive(p) && isSleep(p)) ::kill(p, SIGKILL);
  }
};

// The background jobs of one bash session, by the name each echoed.
struct Jobs {
  pid_t plain = 0;    // `sleep &`: must end with the session
  pid_t nohup = 0;    // `nohup sleep &`: must outlive it
  pid_t ignores = 0;  // a job that ignores SIGHUP: must outlive it
};

pid_t echoedPid(const std::string& out, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(name + "=(\\d+)\r?\n"))) return 0;
  return static_cast<pid_t>(std::stol(m[1]));
}

Jobs startJobs(host::Plugin& p, const std::string& id, SleepReaper& reaper) {
  typeText(p, "", id,
           "sleep 1000 & echo plain=$!\n"
           "nohup sleep 1001 >/dev/null 2>&1 & echo nohup=$!\n"
           "(trap '' HUP; exec sleep 1002) & echo ignores=$!\n"
           "echo started-$((6*7))\n");
  const std::string out = readUntil(p, "", id, "started-42");
  Jobs j{echoedPid(out, "plain"), echoedPid(out, "nohup"), echoedPid(out, "ignores")};
  for (const pid_t pid : {j.plain, j.nohup, j.ignores})
    if (pid > 0) reaper.pids.push_back(pid);
  EXPECT_TRUE(j.plain > 0 && j.nohup > 0 && j.ignores > 0) << out;
  // The jobs have started once their commands run as sleep.
  EXPECT_TRUE(eventually([&] { return isSleep(j.plain) && isSleep(j.nohup) && isSleep(j.ignores); })) << out;
  return j;
}

TEST(HangupTest, EndingASessionHangsUpItsJobs) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::function<void(host::Plugin&, const std::vector<std::string>&)> end;
  } cases[] = {
      {"close",
       {},
       [](host::Plugin& p, const std::vector<std::string>& ids) {
         for (const auto& id : ids) callOK(p, "terminal.close", R"({"session_id":")" + id + R"("})");
       }},
      {"idle sweep",
       {"TIRN_TERMINAL_IDLE_SEC=1"},
       [](host::Plugin& p, const std::vector<std::string>&) {
         // Listing sweeps without stamping activity.
         EXPECT_TRUE(eventually([&] { return num(callOK(p, "terminal.list"), "count") == 0; }));
       }},
      {"shutdown", {}, [](host::Plugin& p, const std::vector<std::string>&) { testsupport::stopCleanly(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = host::TempDir::create("tirn-hup-");
    ASSERT_TRUE(state);
    SleepReaper reaper;
    host::Plugin p = startReady(baseEnv(state->path(), c.env));
    // Two sessions, so that ending several at once hangs up every one.
    std::vector<std::string> ids;
    std::vector<Jobs> jobs;
    for (int i = 0; i < 2; ++i) {
      ids.push_back(testsupport::createSession(p, "", "/bin/bash").id);
      jobs.push_back(startJobs(p, ids.back(), reaper));
    }
    c.end(p, ids);
    for (const auto& j : jobs) {
      EXPECT_TRUE(eventually([&] { return !alive(j.plain); })) << "job " << j.plain << " outlived its session";
      EXPECT_TRUE(alive(j.nohup)) << "nohup job " << j.nohup;
      EXPECT_TRUE(alive(j.ignores)) << "job ignoring SIGHUP " << j.ignores;
    }
  }
}

}  // namespace
