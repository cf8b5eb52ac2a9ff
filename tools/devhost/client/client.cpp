// Params are encoded from the wire schema's records rather than formatted
// by hand, so a session id or a shell path can never break the JSON, and
// results are decoded into the records the plugin encodes them from.
// Their shell is the one the login helper becomes (nameShell).
//
// One request at a time: call() sends a request and reads frames until the
// answer with its id comes, or the server's ending notice, or the end of
// the connection, or its time-out. The two last are told apart: only an
// ended connection means the server went away. Reads alone may be posted
// ahead (postRead), their answers taken in order; an answer to one that
// comes while another call waits is kept for its take.
#include "devhost/client/client.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "devhost/client/refusal_text.h"
#include "devhost/common/connection_fault.h"
#include "devhost/common/creator_env.h"
#include "devhost/common/server_dir.h"
#include "pluginapi/envelope.h"
#include "pluginapi/frame.h"

namespace devhost {

const base::Error ErrRefused = base::Error::sentinel("request refused by the plugin");
const base::Error ErrUnknownMethod = base::Error::sentinel("method unknown to the server and the plugin");
const base::Error ErrServerGone = base::Error::sentinel("the tirn-devhost server went away");
const base::Error ErrNoAnswer = base::Error::sentinel("no answer from the server");

namespace {

// The next envelope the server sends; any failure means the connection is
// no longer usable.
base::Result<pluginapi::Envelope> nextEnvelope(pluginapi::FdReader& r) {
  auto payload = pluginapi::ReadFrame(r, pluginapi::MaxFrameBytes);
  if (!payload) return base::fail(payload.error());
  return pluginapi::DecodeFrame(*payload);
}

// The reason the server gives in its ending notice, when `env` is one. A
// notice whose data does not decode still ends the server, with no reason.
std::optional<std::string> endingReason(const pluginapi::Envelope& env) {
  const auto* ev = std::get_if<pluginapi::Event>(&env);
  if (ev == nullptr || ev->Event != wire::kEndingEvent) return std::nullopt;
  wire::EndingData d;
  (void)json::decode(ev->Data.text, d);
  return d.Reason;
}

// How long a server that is stopping may take: it closes every session.
constexpr std::chrono::milliseconds kStopWait{30000};
// Reading the notice a server left before it closed the connection.
constexpr std::chrono::milliseconds kNoticeWait{200};

// Wrapped by the refusals of the plugin's methods, which describe() words
// in English; the server's own refusals are in English already.
const base::Error ErrByPlugin = base::Error::sentinel("refused by the plugin");

base::Error refusal(const pluginapi::Error& e) {
  if (e.Code == pluginapi::CodeNotFound && e.Message.starts_with(pluginapi::UnknownMethodPrefix))
    return base::Error::make(e.text(), {ErrUnknownMethod, ErrRefused});
  if (const base::Error* code = pluginapi::codeSentinel(e.Code))
    return base::Error::make(e.text(), {*code, ErrRefused});
  return base::Error::make(e.text(), {ErrRefused});
}

// "60 s", "0.2 s".
std::string seconds(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000);
}

// The result text of a call decoded into T, or the call's failure.
template <class T>
base::Result<T> decodeResult(const base::Result<std::string>& text) {
  if (!text) return base::fail(text.error());
  T out{};
  if (auto st = json::decode(*text, out); !st)
    return base::fail(base::prefix(fmt::format("undecodable result {}", text->substr(0, 200)), st.error()));
  return out;
}

// Settings as a sorted list of "NAME=VALUE", the later of two for one
// name winning, as the plugin's environment would have it.
std::vector<std::string> settingList(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::map<std::string, std::string> last;
  for (const auto& [name, value] : settings) last[name] = value;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (const auto& [name, value] : last) out.push_back(fmt::format("{}={}", name, value));
  return out;
}

std::vector<std::string> settingList(const std::vector<std::string>& given) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& s : given) {
    const auto eq = s.find('=');
    pairs.emplace_back(s.substr(0, eq), eq == std::string::npos ? "" : s.substr(eq + 1));
  }
  return settingList(pairs);
}

std::string joinWords(const std::vector<std::string>& words, std::string_view flag) {
  if (words.empty()) return "no " + std::string(flag);
  std::string out;
  for (const auto& w : words) out += fmt::format("{}{} {}", out.empty() ? "" : " ", flag, w);
  return out;
}

// What differs between the options the command line gave and the running
// server's, as "--state /a (this command: --state /b)"; empty when nothing.
std::string optionDifference(const ClientOptions& opts, const wire::ServerInfo& server) {
  std::vector<std::string> diffs;
  if (opts.stateGiven && absolutePath(opts.start.stateDir) != server.StateDir)
    diffs.push_back(
        fmt::format("--state {} (this command: --state {})", server.StateDir, absolutePath(opts.start.stateDir)));
  if (opts.pluginGiven && absolutePath(opts.start.plugin) != server.Plugin)
    diffs.push_back(
        fmt::format("--plugin {} (this command: --plugin {})", server.Plugin, absolutePath(opts.start.plugin)));
  if (opts.start.pluginHome && !server.PluginHome) diffs.emplace_back("no --plugin-home (this command: --plugin-home)");
  if (!opts.start.settings.empty()) {
    const auto mine = settingList(opts.start.settings), theirs = settingList(server.Settings);
    if (mine != theirs)
      diffs.push_back(fmt::format("{} (this command: {})", joinWords(theirs, "--set"), joinWords(mine, "--set")));
  }
  std::string out;
  for (const auto& d : diffs) out += (out.empty() ? "" : "; ") + d;
  return out;
}

// The working directory by the name the shell gave it ($PWD, which keeps
// the symbolic links the user went through) when that still names it.
std::string workingDir() {
  struct stat here {};
  struct stat named {};
  const char* pwd = std::getenv("PWD");
  if (pwd && pwd[0] == '/' && ::stat(".", &here) == 0 && ::stat(pwd, &named) == 0 && here.st_dev == named.st_dev &&
      here.st_ino == named.st_ino)
    return pwd;
  return absolutePath(".");
}

// The server is gone, for `cause`.
base::Error gone(const base::Error& cause) {
  const std::string why = connectionFault(cause);
  return base::Error::make(fmt::format("{} ({})", ErrServerGone.text(), why), {ErrServerGone, cause});
}

}  // namespace

ClientOptions clientOptions(const Options& opts, Reach reach) {
  ClientOptions c;
  c.start = {opts.plugin, opts.stateDir, opts.settings, opts.pluginHome};
  c.stateGiven = opts.stateGiven;
  c.pluginGiven = opts.pluginGiven;
  c.reach = reach;
  return c;
}

std::string refusalMessage(const base::Error& err) {
  const std::string& text = err.text();
  const size_t colon = text.find(": ");
  if (!err.is(ErrRefused) || colon == std::string::npos) return text;
  return text.substr(colon + 2);
}

base::Status Client::learnServer() {
  auto info = call(wire::kInfo, "");
  if (!info) return base::fail(base::Error::make(describe(info.error())));
  auto decoded = decodeResult<wire::ServerInfo>(info);
  if (!decoded) return base::fail(decoded.error());
  server_ = std::move(*decoded);
  return {};
}

base::Result<Client> Client::dial(const std::string& socketPath, std::chrono::milliseconds callTimeout) {
  auto fd = dialServer(socketPath);
  if (!fd) return base::fail(gone(fd.error()));
  Client c(std::move(*fd));
  c.callTimeout_ = callTimeout;
  if (auto st = c.learnServer(); !st) return base::fail(st.error());
  return c;
}

base::Result<Client> Client::connect(const ClientOptions& opts) {
  for (int attempt = 0;; ++attempt) {
    auto fd = reachServer(opts.start, opts.reach);
    if (!fd) return base::fail(fd.error());
    Client c(std::move(*fd));
    if (auto st = c.learnServer(); !st) return base::fail(st.error());
    c.startIn(workingDir());
    c.passEnvironment(creatorEnvironment(environ));
    if (opts.reach == Reach::ExistingOnly) return c;
    const std::string diff = optionDifference(opts, c.server_);
    if (diff.empty()) return c;
    // A server nobody uses is started again with these options.
    if (attempt == 0) {
      auto stop = c.call(wire::kStop, json::encode(wire::StopParams{true}));
      if (stop) {
        (void)c.waitGone();
        continue;
      }
      if (!stop.error().is(ErrRefused)) return base::fail(base::Error::make(c.describe(stop.error())));
    }
    return base::fail(base::Error::make(
        fmt::format("the running server was started with other options: {}; it is in use, so it keeps them "
                    "(tirn-devhost kill-server ends it and its sessions)",
                    diff)));
  }
}

base::Error Client::lost(const base::Error& cause) {
  conn_.reset();
  return gone(cause);
}

base::Error Client::unanswered() {
  conn_.reset();
  return base::Error::make(fmt::format("{} within {}", ErrNoAnswer.text(), seconds(callTimeout_)),
                           {ErrNoAnswer, pluginapi::ErrIOTimeout});
}

base::Result<std::string> Client::call(std::string_view method, std::string params) {
  auto id = post(method, std::move(params));
  if (!id) return base::fail(id.error());
  return await(*id);
}

base::Result<std::string> Client::post(std::string_view method, std::string params) {
  if (!conn_) return base::fail(gone(base::ErrEOF));
  pluginapi::Request req;
  req.ID = fmt::format("c-{}", ++seq_);
  req.Method = std::string(method);
  req.Params = json::Raw{std::move(params)};
  pluginapi::FdWriter w(conn_.get());
  w.setDeadline(std::chrono::steady_clock::now() + callTimeout_);
  if (auto st = pluginapi::WriteFrame(w, json::encode(req)); !st) {
    if (st.error().is(pluginapi::ErrIOTimeout)) return base::fail(unanswered());
    // The server may have said why before it closed the connection.
    (void)readNotice(kNoticeWait);
    return base::fail(lost(st.error()));
  }
  return std::move(req.ID);
}

base::Result<std::string> Client::await(const std::string& id) {
  if (!conn_) return base::fail(gone(base::ErrEOF));
  auto result = [](const pluginapi::Response& resp) -> base::Result<std::string> {
    if (resp.Error) return base::fail(refusal(*resp.Error));
    return resp.Result.text;
  };
  if (auto it = early_.find(id); it != early_.end()) {
    const pluginapi::Response resp = std::move(it->second);
    early_.erase(it);
    return result(resp);
  }
  pluginapi::FdReader r(conn_.get());
  r.setDeadline(std::chrono::steady_clock::now() + callTimeout_);
  for (;;) {
    auto got = takeIn(r, id);
    if (!got) return base::fail(got.error());
    if (*got) return result(**got);
  }
}

base::Result<std::optional<pluginapi::Response>> Client::takeIn(pluginapi::FdReader& r, const std::string& id) {
  auto env = nextEnvelope(r);
  if (!env) return base::fail(env.error().is(pluginapi::ErrIOTimeout) ? unanswered() : lost(env.error()));
  if (auto reason = endingReason(*env)) {
    ending_ = *reason;
    return base::fail(lost(base::Error::make(*reason)));
  }
  takeEvent(*env);
  const auto* resp = pluginapi::asResponse(*env);
  if (!resp) return std::nullopt;
  if (resp->ID == id) return *resp;
  if (std::find(posted_.begin(), posted_.end(), resp->ID) != posted_.end()) early_.emplace(resp->ID, *resp);
  return std::nullopt;
}

base::Result<bool> Client::readAnswered() {
  if (posted_.empty()) return false;
  if (early_.contains(posted_.front())) return true;
  if (!conn_) return base::fail(gone(base::ErrEOF));
  for (;;) {
    pollfd p{conn_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    // A frame that has begun arrives whole at once.
    pluginapi::FdReader r(conn_.get());
    r.setDeadline(std::chrono::steady_clock::now() + callTimeout_);
    auto got = takeIn(r, posted_.front());
    if (!got) return base::fail(got.error());
    if (*got) {
      early_.emplace(posted_.front(), std::move(**got));
      return true;
    }
  }
}

void Client::forgetReads() {
  posted_.clear();
  early_.clear();
}

base::Result<std::string> Client::byPlugin(base::Result<std::string> r) {
  if (!r && r.error().is(ErrRefused)) return base::fail(base::Error::make(r.error().text(), {r.error(), ErrByPlugin}));
  return r;
}

base::Result<std::string> Client::callPlugin(std::string_view verb, std::string params) {
  return byPlugin(call(fmt::format("{}{}", wire::kPluginPrefix, verb), std::move(params)));
}

base::Status Client::readNotice(std::chrono::milliseconds limit) {
  if (!conn_) return base::fail(gone(base::ErrEOF));
  pluginapi::FdReader r(conn_.get());
  r.setDeadline(std::chrono::steady_clock::now() + limit);
  for (;;) {
    auto env = nextEnvelope(r);
    if (!env) return base::fail(lost(env.error()));
    if (auto reason = endingReason(*env)) ending_ = *reason;
    takeEvent(*env);
  }
}

void Client::takeEvent(const pluginapi::Envelope& env) {
  const auto* ev = std::get_if<pluginapi::Event>(&env);
  if (ev == nullptr || ev->Event != wire::kSizeEvent) return;
  wire::SizeData d;
  if (json::decode(ev->Data.text, d)) size_ = std::move(d);
}

base::Status Client::takeNotices() {
  if (!conn_) return base::fail(gone(base::ErrEOF));
  // Late answers to reads no longer wanted come here too, and go.
  for (;;) {
    pollfd p{conn_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return {};
    pluginapi::FdReader r(conn_.get());
    r.setDeadline(std::chrono::steady_clock::now() + kNoticeWait);
    if (auto got = takeIn(r, ""); !got) return base::fail(got.error());
  }
}

base::Status Client::waitGone() {
  auto st = readNotice(kStopWait);
  if (!st && st.error().is(base::ErrEOF)) return {};
  return st;
}

template <class T>
base::Result<T> Client::callFor(std::string_view verb, std::string params) {
  return decodeResult<T>(callPlugin(verb, std::move(params)));
}

// Once per connection, before the first create or web console; a server
// from before start directories knows no such method, and its sessions
// start in the home directory.
base::Status Client::sendStartDir() {
  if (startDirSent_ || startDir_.empty()) return {};
  auto r = call(wire::kStartDir, json::encode(wire::StartDirParams{startDir_}));
  if (!r && !r.error().is(ErrUnknownMethod)) return base::fail(r.error());
  startDirSent_ = true;
  return {};
}

// Once, before the first create; a server from before this method keeps
// the screens, which costs it time and nothing else.
base::Status Client::sendNoScreens() {
  if (!tellNoScreens_) return {};
  auto r = call(wire::kNoScreens, "");
  if (!r && !r.error().is(ErrUnknownMethod)) return base::fail(r.error());
  tellNoScreens_ = false;
  return {};
}

// Once, before the first create; a server from before this method starts
// its sessions with its own environment.
base::Status Client::sendStartEnv() {
  if (!env_) return {};
  auto r = call(wire::kStartEnv, json::encode(wire::StartEnvParams{*env_}));
  if (!r && !r.error().is(ErrUnknownMethod)) return base::fail(r.error());
  env_.reset();
  return {};
}

base::Status Client::nextSession(const wire::NextSessionParams& p) {
  auto r = call(wire::kNextSession, json::encode(p));
  if (!r) return base::fail(r.error());
  return {};
}

base::Status Client::rename(const std::string& session, const std::string& name) {
  auto r = call(wire::kRename, json::encode(wire::RenameParams{session, name}));
  if (!r) return base::fail(r.error());
  return {};
}

void Client::nameShell(std::string& shell) const {
  if (!server_.LoginShell.empty() && base::baseName(shell) == base::baseName(loginHelperPath()))
    shell = server_.LoginShell;
}

base::Result<terminal::CreateResult> Client::create(int cols, int rows) {
  if (auto st = sendStartDir(); !st) return base::fail(st.error());
  if (auto st = sendNoScreens(); !st) return base::fail(st.error());
  if (auto st = sendStartEnv(); !st) return base::fail(st.error());
  auto a = callFor<terminal::CreateResult>("create", json::encode(terminal::CreateParams{.Cols = cols, .Rows = rows}));
  if (a) nameShell(a->Shell);
  return a;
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

base::Status Client::postRead(const std::string& session, std::optional<uint64_t> cursor, int64_t maxBytes,
                              int64_t waitMs) {
  auto id =
      waitMs > 0
          ? post(wire::kRead, json::encode(wire::ReadWaitParams{session, cursor, maxBytes, waitMs}))
          : post(fmt::format("{}read", wire::kPluginPrefix),
                 json::encode(terminal::ReadParams{.SessionID = session, .Cursor = cursor, .MaxBytes = maxBytes}));
  if (!id) return base::fail(id.error());
  posted_.push_back(std::move(*id));
  return {};
}

base::Result<terminal::ReadResult> Client::takeRead() {
  if (posted_.empty()) return base::fail(base::Error::make("no read posted"));
  const std::string id = std::move(posted_.front());
  posted_.pop_front();
  return decodeResult<terminal::ReadResult>(byPlugin(await(id)));
}

base::Result<terminal::AttachResult> Client::attach(const std::string& session, std::optional<uint64_t> cursor) {
  auto a = callFor<terminal::AttachResult>(
      "attach", json::encode(terminal::AttachParams{.SessionID = session, .Cursor = cursor}));
  if (a) nameShell(a->Shell);
  return a;
}

base::Status Client::resize(const std::string& session, int cols, int rows) {
  auto r = callPlugin("resize", json::encode(terminal::ResizeParams{.SessionID = session, .Cols = cols, .Rows = rows}));
  if (!r) return base::fail(r.error());
  return {};
}

base::Status Client::close(const std::string& session) {
  auto r = callPlugin("close", json::encode(terminal::CloseParams{.SessionID = session}));
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<std::vector<terminal::Info>> Client::list() {
  auto a = callFor<terminal::ListResult>("list", "");
  if (!a) return base::fail(a.error());
  for (auto& s : a->Sessions) nameShell(s.Shell);
  return std::move(a->Sessions);
}

base::Result<terminal::HistoryResult> Client::history(const std::string& session, int64_t limit) {
  return callFor<terminal::HistoryResult>("history",
                                          json::encode(terminal::HistoryParams{.SessionID = session, .Limit = limit}));
}

base::Result<std::vector<wire::ClientRecord>> Client::clients() {
  auto a = decodeResult<wire::ClientsResult>(call(wire::kClients, ""));
  if (!a) return base::fail(a.error());
  return std::move(a->Clients);
}

base::Result<std::vector<wire::SessionRecord>> Client::sessions() {
  auto a = decodeResult<wire::SessionsResult>(call(wire::kSessions, ""));
  if (!a) return base::fail(a.error());
  return std::move(a->Sessions);
}

// A redraw in parts is asked for part by part; should the server have
// dropped the rest meanwhile (many large redraws at once), a fresh attach
// draws it again.
base::Result<Client::Shown> Client::show(const std::string& session, bool redraw, int cols, int rows) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto a = decodeResult<wire::AttachResult>(
        call(wire::kAttach, json::encode(wire::AttachParams{session, redraw, cols, rows})));
    if (!a) return base::fail(a.error());
    size_ = wire::SizeData{session, a->Cols, a->Rows};
    Shown s{a->Cursor, std::nullopt, a->At};
    if (!a->Redraw) return s;
    s.redraw = std::move(a->Redraw->bytes);
    auto rest = redrawRest(session, a->RedrawParts, *s.redraw);
    if (rest) return s;
    if (attempt == kAttempts || !rest.error().is(pluginapi::ErrConflict)) return base::fail(rest.error());
  }
}

base::Status Client::redrawRest(const std::string& session, int64_t parts, std::string& redraw) {
  for (int64_t n = 1; n < parts; ++n) {
    auto p =
        decodeResult<wire::RedrawPartResult>(call(wire::kRedrawPart, json::encode(wire::RedrawPartParams{session, n})));
    if (!p) return base::fail(p.error());
    redraw += p->Redraw.bytes;
  }
  return {};
}

base::Status Client::hide() {
  auto r = call(wire::kDetach, "");
  if (!r) return base::fail(r.error());
  return {};
}

base::Status Client::stopServer() {
  auto r = call(wire::kStop, "");
  if (!r) return base::fail(r.error());
  return waitGone();
}

base::Result<wire::WebResult> Client::serveWeb(const wire::WebParams& p) {
  if (auto st = sendStartDir(); !st) return base::fail(st.error());
  return decodeResult<wire::WebResult>(call(wire::kWeb, json::encode(p)));
}

base::Result<std::vector<std::string>> Client::webLinks() {
  auto links = decodeResult<wire::WebLinkResult>(call(wire::kWebLink, ""));
  if (!links) return base::fail(links.error());
  return std::move(links->URLs);
}

void Client::disconnect() { conn_.reset(); }

std::string Client::describe(const base::Error& err) {
  if (err.is(ErrRefused)) return err.is(ErrByPlugin) ? refusalText(err, server_.Settings) : refusalMessage(err);
  if (!ending_.empty()) return ending_;
  if ((err.is(ErrServerGone) || err.is(ErrNoAnswer)) && !server_.Log.empty())
    return fmt::format("{}; its log: {}", err.text(), server_.Log);
  return err.text();
}

}  // namespace devhost
