// Params are encoded from the wire schema's records rather than formatted
// by hand, so a session id or a shell path can never break the JSON, and
// results are decoded into the records the plugin encodes them from.
#include "client.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"

namespace devhost {

const base::Error ErrRefused = base::Error::sentinel("request refused by the plugin");

namespace {

// Longer than any single request can take inside the plugin: a write may
// wait 64 x 100 ms for a full terminal, a close 3 s + 1 s for a stubborn
// shell.
constexpr std::chrono::milliseconds kCallTimeout{15000};

base::Error refusal(const pluginapi::Error& e) {
  if (const base::Error* code = pluginapi::codeSentinel(e.Code)) return base::Error::make(e.text(), {*code, ErrRefused});
  return base::Error::make(e.text(), {ErrRefused});
}

template <class T>
base::Result<T> decodeResult(const std::string& text) {
  T out{};
  if (auto st = json::decode(text, out); !st)
    return base::fail(base::prefix(fmt::format("undecodable result {}", text.substr(0, 200)), st.error()));
  return out;
}

std::string lastLine(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find_last_of('\n', text.size() - 1);
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    line = base::trimSpace(line);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text = text.substr(0, nl);
  }
  return "";
}

// The plugin's environment: ours, so the shells get PATH, LANG and the like,
// without TIRN_* variables that would change the plugin behind the
// options' back.
std::vector<std::string> pluginEnv(const ClientOptions& opts) {
  std::vector<std::string> env;
  for (auto& kv : host::currentEnviron())
    if (!kv.starts_with("TIRN_")) env.push_back(std::move(kv));
  host::setEnv(env, "TIRN_STATE_DIR", opts.stateDir);
  for (const auto& [name, value] : opts.settings) host::setEnv(env, name, value);
  return env;
}

}  // namespace

std::string pluginEnding(const host::ExitStatus& st, std::string_view stderrText) {
  std::string line = lastLine(stderrText);
  if (line.empty()) return st.text();
  return fmt::format("{}: {}", st.text(), line);
}

base::Result<Client> Client::start(const ClientOptions& opts) {
  host::StartOptions so;
  so.binary = opts.plugin;
  so.env = pluginEnv(opts);
  so.timeout = kCallTimeout;
  auto p = host::Plugin::start(std::move(so));
  if (!p) return base::fail(base::prefix("start the plugin", p.error()));
  if (auto hello = p->handshake(); !hello) {
    if (auto st = p->exitStatus())
      return base::fail(base::Error::make("the plugin exited (" + pluginEnding(*st, p->stderrText()) + ")"));
    return base::fail(base::prefix("hello with the plugin", hello.error()));
  }
  return Client(std::move(*p));
}

base::Result<std::string> Client::call(std::string_view verb, std::string params) {
  auto resp = plugin_.call(fmt::format("terminal.{}", verb), std::move(params));
  if (!resp) return base::fail(resp.error());
  if (resp->Error) return base::fail(refusal(*resp->Error));
  return resp->Result.text;
}

template <class T>
base::Result<T> Client::callFor(std::string_view verb, std::string params) {
  auto r = call(verb, std::move(params));
  if (!r) return base::fail(r.error());
  return decodeResult<T>(*r);
}

base::Result<terminal::CreateResult> Client::create(int cols, int rows) {
  return callFor<terminal::CreateResult>("create", json::encode(terminal::CreateParams{.Cols = cols, .Rows = rows}));
}

base::Result<int64_t> Client::write(const std::string& session, std::string_view bytes) {
  auto a = callFor<terminal::WriteResult>(
      "write", json::encode(terminal::WriteParams{.SessionID = session, .Data = base::base64Encode(bytes)}));
  if (!a) return base::fail(a.error());
  return a->Written;
}

base::Result<terminal::ReadResult> Client::read(const std::string& session, std::optional<uint64_t> cursor,
                                                int64_t maxBytes) {
  return callFor<terminal::ReadResult>(
      "read", json::encode(terminal::ReadParams{.SessionID = session, .Cursor = cursor, .MaxBytes = maxBytes}));
}

base::Result<terminal::AttachResult> Client::attach(const std::string& session, std::optional<uint64_t> cursor) {
  return callFor<terminal::AttachResult>(
      "attach", json::encode(terminal::AttachParams{.SessionID = session, .Cursor = cursor}));
}

base::Status Client::resize(const std::string& session, int cols, int rows) {
  auto r = call("resize", json::encode(terminal::ResizeParams{.SessionID = session, .Cols = cols, .Rows = rows}));
  if (!r) return base::fail(r.error());
  return {};
}

base::Status Client::close(const std::string& session) {
  auto r = call("close", json::encode(terminal::CloseParams{.SessionID = session}));
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<std::vector<terminal::Info>> Client::list() {
  auto a = callFor<terminal::ListResult>("list", "");
  if (!a) return base::fail(a.error());
  return std::move(a->Sessions);
}

base::Result<terminal::HistoryResult> Client::history(const std::string& session, int64_t limit) {
  return callFor<terminal::HistoryResult>(
      "history", json::encode(terminal::HistoryParams{.SessionID = session, .Limit = limit}));
}

void Client::stop() { (void)plugin_.stop(); }

std::string Client::describe(const base::Error& err) {
  if (err.is(ErrRefused)) return err.text();
  // A broken connection: the plugin has usually just died, and host::Plugin
  // has already waited a moment for it to become reapable.
  if (auto st = plugin_.exitStatus()) return "the plugin exited (" + pluginEnding(*st, plugin_.stderrText()) + ")";
  return err.text();
}

}  // namespace devhost
