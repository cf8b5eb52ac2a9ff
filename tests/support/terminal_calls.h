// Terminal sessions over the wire, for integration tests that need a shell
// to work with: create one, type into it, read its output until some text
// shows. Each fails the calling test (and returns an empty value) when the
// plugin answers with an error.
#pragma once

#include <chrono>
#include <string>

#include "base/json.h"
#include "host/plugin.h"

namespace testsupport {

struct CreatedSession {
  std::string id;
  int64_t pid = 0;
};

// terminal.create for `client` with `shell`; 80x24.
CreatedSession createSession(host::Plugin& p, const std::string& client, const std::string& shell = "/bin/sh");
// terminal.write of `text`; returns the written count.
int64_t typeText(host::Plugin& p, const std::string& client, const std::string& id, const std::string& text);
// Live reads (no cursor) until the gathered output holds `needle` or
// `limit` passes; returns everything gathered.
std::string readUntil(host::Plugin& p, const std::string& client, const std::string& id, const std::string& needle,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
// tirn.shutdown, then the plugin must exit with status 0; a sanitizer that
// found a race or a leak in the plugin makes it exit otherwise.
void stopCleanly(host::Plugin& p);
// The JSON text of a string, for building params by hand.
std::string jsonString(const std::string& s);

}  // namespace testsupport
