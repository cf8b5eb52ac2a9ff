#include "support/terminal_calls.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/plugin_fixture.h"

namespace testsupport {

std::string jsonString(const std::string& s) { return json::encode(s); }

void stopCleanly(host::Plugin& p) {
  auto st = p.stop();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->code, 0) << st->text() << "\n" << p.stderrText();
}

CreatedSession createSession(host::Plugin& p, const std::string& client, const std::string& shell) {
  const json::Value r =
      callOK(p, "terminal.create", "{\"client_id\":" + jsonString(client) + ",\"shell\":" + jsonString(shell) + "}");
  return {str(r, "session_id"), num(r, "pid")};
}

int64_t typeText(host::Plugin& p, const std::string& client, const std::string& id, const std::string& text) {
  const json::Value r = callOK(p, "terminal.write",
                               "{\"session_id\":" + jsonString(id) + ",\"client_id\":" + jsonString(client) +
                                   ",\"data\":\"" + base::base64Encode(text) + "\"}");
  return num(r, "written");
}

std::string readUntil(host::Plugin& p, const std::string& client, const std::string& id, const std::string& needle,
                      std::chrono::milliseconds limit) {
  std::string seen;
  const std::string params = "{\"session_id\":" + jsonString(id) + ",\"client_id\":" + jsonString(client) + "}";
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!seen.contains(needle)) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "no " << needle << " in the output of " << id << ": " << seen;
      break;
    }
    const json::Value r = callOK(p, "terminal.read", params);
    auto data = base::base64Decode(str(r, "data"));
    if (!data) {
      ADD_FAILURE() << "read data: " << data.error().text();
      break;
    }
    if (data->empty()) {
      if (flag(r, "eof")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // reads never wait: poll
    }
    seen += *data;
  }
  return seen;
}

}  // namespace testsupport
