// What a tirn-devhost client and its server say to each other beyond the
// plugin's own methods.
//
// The connection carries the plugin's frames (4-byte length, JSON
// envelope). A client sends Request envelopes and gets one Response for
// each, matched by "id". Methods beginning with "terminal." go to the
// plugin as they are (the server rewrites the id on the way and restores it
// on the way back); the methods below are the server's own.
//
// The server reads each session's output itself, once, and keeps the
// newest of it (TIRN_DEVHOST_BUFFER bytes, 4 MiB by default): a client's
// "terminal.read" of such a session is answered from there, with the
// plugin's semantics (cursor, replay, eof, E_CONFLICT with the plugin's
// text for a cursor older than what is kept, E_INVALID for one beyond the
// present), and "terminal.attach" says what the server keeps ("cursor" its
// present, "replay_bytes" what it holds). "devhost.read" is the same read
// that waits for output (docs/devhost.md). A session whose end the server
// has read is closed in the plugin at once, and stays readable here,
// through its last byte and "eof", for the clients that show it; a write to
// it is refused with E_CONFLICT, as the plugin refuses one to a shell that
// has exited, and a close of it succeeds. The sessions of a client that
// asked for no screens (devhost.no_screens) are read by that client from
// the plugin, as before.
//
// The server sends two things unasked: the Event "devhost.size" (SizeData) to the
// clients that show a session whose size has changed, and the Event
// "devhost.ending" with the reason, just before it ends (the plugin died,
// kill-server, the last session ended).
//
// Sizes: a session has the size of the client that showed it and was
// active (attached, typed) most recently, as tmux's "window-size latest";
// when that client leaves it, the next most recent one's. A client's
// "terminal.resize" of the session it shows tells the server its own size;
// what reaches the plugin is the session's size by that rule.
//
// Refusals of the server's own methods use the plugin's error codes
// (pluginapi/errors.h): E_INVALID for bad params (a bad listen address
// too), E_NOTFOUND for an attach to a session it does not know (or a
// login of one that did not start),
// E_CONFLICT for a stop refused because the server is in use or a second
// console asked for on one connection, E_UNAUTHORIZED for a login asked
// by another process than the session's shell or asked twice, E_INTERNAL
// for a console that cannot start (its port taken, its page missing). A method nobody serves
// (neither "terminal.*" nor one below) is answered exactly as the plugin
// answers one: E_NOTFOUND with "未知方法: " and the method as sent
// (pluginapi::UnknownMethodPrefix). Since E_NOTFOUND also means "no such
// session", a client tells the two apart by that prefix
// (client.h: ErrUnknownMethod), and a bridge never reads an unknown
// method as the end of its session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace devhost::wire {

// The server's methods.
inline constexpr std::string_view kInfo = "devhost.info";          // -> ServerInfo
inline constexpr std::string_view kClients = "devhost.clients";    // -> ClientsResult
inline constexpr std::string_view kSessions = "devhost.sessions";  // -> SessionsResult
// Marks the session this client shows, so that ls can say "attached" and
// the server leaves its output to the client; with "redraw", also answers
// the bytes that draw the session's screen as the server's model of it
// stands, and the cursor of the output that follows them -> AttachResult.
inline constexpr std::string_view kAttach = "devhost.attach";  // AttachParams
// A redraw larger than kRedrawPartBytes comes in parts, each of that size
// but the last, so that every answer fits a frame: the attach answers the
// first and their count ("redraw_parts"), and the server holds the rest
// for that client, which asks for them in order: RedrawPartParams ->
// RedrawPartResult. What it holds goes with the last part, the client's
// detach, its next attach, or its leaving; all clients' held parts
// together stay within kMaxHeldRedraws, the oldest dropped beyond it. A
// part the server does not hold (dropped, or never drawn) is refused with
// E_CONFLICT: the client attaches again for a fresh redraw. A part out of
// order is E_INVALID.
inline constexpr std::string_view kRedrawPart = "devhost.redraw_part";
inline constexpr size_t kRedrawPartBytes = 4u << 20;
inline constexpr size_t kMaxHeldRedraws = 256u << 20;
// The client shows no session any more; the cursor it reached is kept for
// the next client that attaches -> {}.
inline constexpr std::string_view kDetach = "devhost.detach";
inline constexpr std::string_view kStop = "devhost.stop";  // StopParams -> {"stopping":true}
// Serves a web console (web_console.h) for as long as this client stays
// connected: WebParams -> WebResult. The answer is the one place where the
// console's first link is given. A listen address beyond loopback needs
// TLS or InsecureHttp (E_INVALID otherwise).
inline constexpr std::string_view kWeb = "devhost.web";
// A fresh one-time URL of every running web console, for a person who
// needs another tab ("tirn-devhost web --link") -> WebLinkResult;
// E_NOTFOUND when no console runs.
inline constexpr std::string_view kWebLink = "devhost.web_link";
// Where the sessions this client creates from now on start: StartDirParams
// -> {}. A session created by a client that never said starts in the home
// directory.
inline constexpr std::string_view kStartDir = "devhost.start_dir";
// The sessions this client creates from now on keep no screen in the
// server, as if TIRN_DEVHOST_SCROLLBACK were "off" for them alone: their
// output is relayed untouched, and an attach to one answers no redraw (its
// client replays the bytes) -> {}. tirn-devhost exec asks it: nobody views
// its one-shot sessions as a screen, and a screen would slow their bulk
// output several times over.
// Nor do they take a number: numbers are for the sessions people address,
// and a run of execs would use them up.
inline constexpr std::string_view kNoScreens = "devhost.no_screens";
// Asked by the login helper (login/login.h) that the plugin starts as a
// session's shell: LoginParams -> LoginResult. Only the session's own shell
// process (SO_PEERCRED), and only once.
inline constexpr std::string_view kLogin = "devhost.login";
// The environment this client's sessions get from now on: StartEnvParams
// -> {}. Only the names common/creator_env.h passes are kept; a client that
// never said leaves its sessions the plugin's environment.
inline constexpr std::string_view kStartEnv = "devhost.start_env";
// What the next session this client creates is, beside what the plugin
// is told: NextSessionParams -> {}. The name is checked and held for it at
// once: E_INVALID for a bad name (cli/session_name.h), E_CONFLICT for
// one that another session has or another client holds.
inline constexpr std::string_view kNextSession = "devhost.next_session";
// Gives a session a new name: RenameParams -> {}; E_NOTFOUND for a
// session it does not know, otherwise refused as next_session is.
inline constexpr std::string_view kRename = "devhost.rename";

// A read of a session's output from the server's copy that waits, up to
// "wait_ms" (at most kMaxReadWaitMs, well within a client's call time-out),
// for output beyond the cursor, or the end, when there is none yet:
// ReadWaitParams -> terminal.ReadResult (docs/devhost.md). A
// client has one such read waiting at a time: a second answers the first
// at once. For a session the server does not follow (devhost.no_screens)
// it is the plugin's read, answered at once.
inline constexpr std::string_view kRead = "devhost.read";
inline constexpr int64_t kMaxReadWaitMs = 30000;

inline constexpr std::string_view kMethodPrefix = "devhost.";
inline constexpr std::string_view kPluginPrefix = "terminal.";
inline constexpr std::string_view kEndingEvent = "devhost.ending";  // EndingData

struct ServerInfo {
  int64_t PID = 0;
  std::string Plugin;
  std::string StateDir;
  std::vector<std::string> Settings;  // "NAME=VALUE", as given at start
  std::string Log;
  std::string StartedAt;  // RFC 3339
  // The shells run the user's login shell with the real home (the shell
  // named here), or, with --plugin-home, the plugin's shell in its home.
  bool PluginHome = false;
  std::string LoginShell;  // empty with PluginHome
  static constexpr auto jsonFields() {
    return std::tuple{json::field("pid", &ServerInfo::PID),
                      json::field("plugin", &ServerInfo::Plugin),
                      json::field("state_dir", &ServerInfo::StateDir),
                      json::field("settings", &ServerInfo::Settings),
                      json::field("log", &ServerInfo::Log),
                      json::field("started_at", &ServerInfo::StartedAt),
                      json::field("plugin_home", &ServerInfo::PluginHome),
                      json::field("login_shell", &ServerInfo::LoginShell)};
  }
};

struct ClientRecord {
  int64_t ID = 0;
  int64_t PID = 0;        // the server's own for a tab of a web console
  std::string SessionID;  // the session it shows, or empty
  std::string ConnectedAt;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &ClientRecord::ID), json::field("pid", &ClientRecord::PID),
                      json::field("session_id", &ClientRecord::SessionID),
                      json::field("connected_at", &ClientRecord::ConnectedAt)};
  }
};

struct ClientsResult {
  std::vector<ClientRecord> Clients;
  static constexpr auto jsonFields() { return std::tuple{json::field("clients", &ClientsResult::Clients)}; }
};

// What the server knows of a session beyond the plugin's own record.
struct SessionRecord {
  std::string SessionID;
  int64_t Number = 0;              // its number for people (server/marks.h); 0 for exec's
  int64_t Attached = 0;            // clients showing it now
  std::optional<uint64_t> Cursor;  // where the last client to leave it stopped
  std::string DetachedAt;          // when that was; empty when never
  std::string LastInput;           // the last input written to it, or its creation
  bool Ended = false;              // its output has ended
  std::string Name;                // the one people gave it, or empty
  // The title given at its start (new -n), else the last one its program
  // set, else empty.
  std::string Title;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &SessionRecord::SessionID),
                      json::field("number", &SessionRecord::Number),
                      json::field("name", &SessionRecord::Name, json::OmitEmpty),
                      json::field("title", &SessionRecord::Title, json::OmitEmpty),
                      json::field("attached", &SessionRecord::Attached),
                      json::field("cursor", &SessionRecord::Cursor, json::OmitEmpty),
                      json::field("detached_at", &SessionRecord::DetachedAt, json::OmitEmpty),
                      json::field("last_input", &SessionRecord::LastInput),
                      json::field("ended", &SessionRecord::Ended)};
  }
};

struct SessionsResult {
  std::vector<SessionRecord> Sessions;
  static constexpr auto jsonFields() { return std::tuple{json::field("sessions", &SessionsResult::Sessions)}; }
};

struct SessionParams {
  std::string SessionID;
  static constexpr auto jsonFields() { return std::tuple{json::field("session_id", &SessionParams::SessionID)}; }
};

struct ReadWaitParams {
  std::string SessionID;
  std::optional<uint64_t> Cursor;  // none: where this client's reads of it reached
  std::optional<int64_t> MaxBytes;
  int64_t WaitMs = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &ReadWaitParams::SessionID),
                      json::field("cursor", &ReadWaitParams::Cursor, json::OmitEmpty),
                      json::field("max_bytes", &ReadWaitParams::MaxBytes, json::OmitEmpty),
                      json::field("wait_ms", &ReadWaitParams::WaitMs, json::OmitEmpty)};
  }
};

struct AttachParams {
  std::string SessionID;
  bool Redraw = false;
  // The client's size, when it knows it: the session takes it (it is the
  // most recently active client now) before the redraw is drawn.
  int64_t Cols = 0;
  int64_t Rows = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &AttachParams::SessionID),
                      json::field("redraw", &AttachParams::Redraw, json::OmitEmpty),
                      json::field("cols", &AttachParams::Cols, json::OmitEmpty),
                      json::field("rows", &AttachParams::Rows, json::OmitEmpty)};
  }
};

struct AttachResult {
  std::optional<uint64_t> Cursor;  // as in SessionRecord
  // With "redraw": the bytes that draw the screen (screen/screen.h) and
  // the cursor of the first output byte they do not show; absent when
  // the server has no model of the session.
  std::optional<json::Base64> Redraw;
  uint64_t At = 0;
  int64_t Cols = 0;  // the session's size, when the server knows it
  int64_t Rows = 0;
  // How many parts the redraw has, "redraw" the first (kRedrawPart);
  // absent for one in a single part.
  int64_t RedrawParts = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("cursor", &AttachResult::Cursor, json::OmitEmpty),
                      json::field("redraw", &AttachResult::Redraw, json::OmitEmpty),
                      json::field("at", &AttachResult::At, json::OmitEmpty),
                      json::field("cols", &AttachResult::Cols, json::OmitEmpty),
                      json::field("rows", &AttachResult::Rows, json::OmitEmpty),
                      json::field("redraw_parts", &AttachResult::RedrawParts, json::OmitEmpty)};
  }
};

struct RedrawPartParams {
  std::string SessionID;
  int64_t Part = 0;  // 1 to redraw_parts - 1, in order
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &RedrawPartParams::SessionID),
                      json::field("part", &RedrawPartParams::Part)};
  }
};

struct RedrawPartResult {
  json::Base64 Redraw;
  static constexpr auto jsonFields() { return std::tuple{json::field("redraw", &RedrawPartResult::Redraw)}; }
};

inline constexpr std::string_view kSizeEvent = "devhost.size";  // SizeData

struct SizeData {
  std::string SessionID;
  int64_t Cols = 0;
  int64_t Rows = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &SizeData::SessionID), json::field("cols", &SizeData::Cols),
                      json::field("rows", &SizeData::Rows)};
  }
};

struct StopParams {
  // Stop only when no session is live and no other client is connected.
  bool IfIdle = false;
  static constexpr auto jsonFields() { return std::tuple{json::field("if_idle", &StopParams::IfIdle)}; }
};

struct WebParams {
  std::string Listen;   // "ADDR:PORT", as tirn-devhost web --listen takes it
  std::string TlsCert;  // absolute paths of PEM files; both or neither
  std::string TlsKey;
  bool InsecureHttp = false;  // plain http beyond loopback, knowingly
  static constexpr auto jsonFields() {
    return std::tuple{json::field("listen", &WebParams::Listen),
                      json::field("tls_cert", &WebParams::TlsCert, json::OmitEmpty),
                      json::field("tls_key", &WebParams::TlsKey, json::OmitEmpty),
                      json::field("insecure_http", &WebParams::InsecureHttp, json::OmitEmpty)};
  }
};

struct WebResult {
  std::string Origin;     // "http://127.0.0.1:PORT": where the console listens
  std::string Token;      // the first one-time link key: the URL is ORIGIN/#TOKEN
  bool Loopback = false;  // only this machine can reach it
  std::string Listening;  // the bound address and port, "0.0.0.0:43125"
  bool Tls = false;       // https
  static constexpr auto jsonFields() {
    return std::tuple{json::field("origin", &WebResult::Origin), json::field("token", &WebResult::Token),
                      json::field("loopback", &WebResult::Loopback), json::field("listening", &WebResult::Listening),
                      json::field("tls", &WebResult::Tls)};
  }
};

struct WebLinkResult {
  std::vector<std::string> URLs;  // one per running console, oldest first
  static constexpr auto jsonFields() { return std::tuple{json::field("urls", &WebLinkResult::URLs)}; }
};

struct StartDirParams {
  std::string Dir;  // absolute
  static constexpr auto jsonFields() { return std::tuple{json::field("dir", &StartDirParams::Dir)}; }
};

struct StartEnvParams {
  std::vector<std::string> Env;  // "NAME=VALUE"
  static constexpr auto jsonFields() { return std::tuple{json::field("env", &StartEnvParams::Env)}; }
};

struct NextSessionParams {
  std::string Name;  // empty: none
  std::string Title;
  // Run under the login shell in place of an interactive one (new -d --
  // COMMAND); empty: the shell itself.
  std::vector<std::string> Command;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &NextSessionParams::Name, json::OmitEmpty),
                      json::field("title", &NextSessionParams::Title, json::OmitEmpty),
                      json::field("command", &NextSessionParams::Command, json::OmitEmpty)};
  }
};

struct RenameParams {
  std::string SessionID;
  std::string Name;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &RenameParams::SessionID), json::field("name", &RenameParams::Name)};
  }
};

struct LoginParams {
  std::string SessionID;  // the TIRN_TERMINAL_SESSION the plugin gave the shell
  static constexpr auto jsonFields() { return std::tuple{json::field("session_id", &LoginParams::SessionID)}; }
};

struct LoginResult {
  std::string Home;   // the user's own home directory
  std::string Dir;    // where the session starts: its creator's directory, else Home
  std::string Shell;  // the login shell to run
  // The creator's environment (StartEnvParams), when it said: these are
  // set, and the other names it could have passed are unset.
  std::optional<std::vector<std::string>> Env;
  std::vector<std::string> Command;  // NextSessionParams's, for the shell to run
  static constexpr auto jsonFields() {
    return std::tuple{json::field("home", &LoginResult::Home), json::field("dir", &LoginResult::Dir),
                      json::field("shell", &LoginResult::Shell), json::field("env", &LoginResult::Env, json::OmitEmpty),
                      json::field("command", &LoginResult::Command, json::OmitEmpty)};
  }
};

struct EndingData {
  std::string Reason;
  static constexpr auto jsonFields() { return std::tuple{json::field("reason", &EndingData::Reason)}; }
};

}  // namespace devhost::wire
