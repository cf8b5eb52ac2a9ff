#include "support/plugin_fixture.h"

#include <cstdlib>
#include <thread>

namespace testsupport {

std::vector<std::string> baseEnv(const std::string& stateDir, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  if (!stateDir.empty()) env.push_back("TIRN_STATE_DIR=" + stateDir);
  for (const auto& e : extra) host::setEnv(env, e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
  return env;
}

host::Plugin startPlugin(std::vector<std::string> env, bool setSocketEnv) {
  host::StartOptions o;
  o.binary = pluginBinary();
  o.env = std::move(env);
  o.setSocketEnv = setSocketEnv;
  auto p = host::Plugin::start(std::move(o));
  if (!p) {
    ADD_FAILURE() << "start: " << p.error().text();
    std::abort();
  }
  return std::move(*p);
}

host::Plugin startReady(std::vector<std::string> env) {
  host::Plugin p = startPlugin(std::move(env));
  auto hello = p.handshake();
  EXPECT_TRUE(hello) << (hello ? "" : hello.error().text());
  return p;
}

json::Value callOK(host::Plugin& p, const std::string& method, const std::string& params) {
  json::Value v;
  auto resp = p.call(method, params);
  if (!resp) {
    ADD_FAILURE() << method << ": " << resp.error().text();
    return v;
  }
  EXPECT_FALSE(resp->Error) << method << " " << params << ": " << pluginapi::errorText(resp->Error);
  EXPECT_TRUE(json::decode(resp->Result.text, v)) << resp->Result.text;
  return v;
}

pluginapi::Error callError(host::Plugin& p, const std::string& method, const std::string& params) {
  auto resp = p.call(method, params);
  if (!resp) {
    ADD_FAILURE() << method << ": " << resp.error().text();
    return {};
  }
  EXPECT_TRUE(resp->Error) << method << " " << params << " unexpectedly gave " << resp->Result.text;
  EXPECT_TRUE(resp->Result.empty());
  return resp->Error.value_or(pluginapi::Error{});
}

std::string str(const json::Value& v, const char* key) {
  const json::Value* f = v.find(key);
  return f ? f->text : "<absent>";
}

int64_t num(const json::Value& v, const char* key) {
  const json::Value* f = v.find(key);
  if (!f || f->kind != json::Value::Kind::Number) return -999999;
  return std::stoll(f->text);
}

bool flag(const json::Value& v, const char* key) {
  const json::Value* f = v.find(key);
  return f && f->boolean;
}

}  // namespace testsupport
