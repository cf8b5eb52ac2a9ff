// A tirn-devhost command's view of the plugin: the terminal methods as a
// client of the host would call them, with the wire schema's params and
// results (terminal/wire.h), and the server's own methods (server_wire.h).
// The transport is a connection to the user's server (server_start.h),
// which forwards the terminal methods to its plugin.
//
// Every refused request comes back as an error that wraps ErrRefused and
// the SDK's sentinel of its code (pluginapi::ErrNotFound, ...), so callers
// branch on the code and show the message; an unknown method wraps
// ErrUnknownMethod instead of ErrNotFound. describe() words a refusal of
// the plugin in English with the plugin's own text after it
// (refusal_text.h). A call that gets no answer within its time-out fails
// with ErrNoAnswer, saying so. Any other failure means the server (and
// with it the plugin) cannot be reached any more: the connection ended;
// describe() then says why: the reason the server gave as it ended ("the
// plugin exited (exit status 1: <its last error line>)"), or that it went
// away without one. After either, the connection is closed (a time-out may
// leave half a frame on it).
//
// The plugin's records name the login helper as every session's shell
// (server/logins.cpp); create, attach and list name the login shell it
// becomes.
//
// Options take effect when a server starts. Connecting to a running server
// compares the options the command line gave (only those) with the
// server's; on a difference, a server without live sessions or other
// clients is stopped and a new one started with the new options, and a
// server in use is left alone and the command refused, naming both.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "devhost/cli/options.h"
#include "devhost/client/server_start.h"
#include "devhost/common/plugin_options.h"
#include "devhost/common/server_wire.h"
#include "pluginapi/envelope.h"
#include "pluginapi/errors.h"
#include "pluginapi/frame.h"
#include "terminal/wire.h"

namespace devhost {

// Wrapped by every refused request, whatever its code (also unknown ones);
// the error reads "E_CONFLICT: <message>".
extern const base::Error ErrRefused;
// Wrapped, with ErrRefused, by the refusal of a method that the server and
// the plugin do not know (E_NOTFOUND with "未知方法: ...", server_wire.h),
// in place of pluginapi::ErrNotFound: a session is not found only when its
// id is unknown, never when the method is.
extern const base::Error ErrUnknownMethod;
// Wrapped by every failure that means the server is gone: the connection
// ended.
extern const base::Error ErrServerGone;
// Wrapped by a call that got no answer within its time-out
// ("no answer from the server within 60 s"); the server may still be
// there, busy or stopped.
extern const base::Error ErrNoAnswer;

// A refusal's message without its code ("E_CONFLICT: "); any other
// error's text.
std::string refusalMessage(const base::Error& err);

struct ClientOptions {
  PluginOptions start;  // for a server started now
  // What the command line gave; a running server is compared on these.
  bool stateGiven = false;
  bool pluginGiven = false;
  Reach reach = Reach::StartIfNone;
};

// The options of a command line.
ClientOptions clientOptions(const Options& opts, Reach reach = Reach::StartIfNone);

class Client {
 public:
  // How long a call waits for its answer. The server answers in turn: a
  // request may wait behind other clients' ones, each bounded by the
  // plugin's own limits (server/plugin_link.h).
  static constexpr std::chrono::milliseconds kCallTimeout{60000};

  // Connects to the server (starting one as `opts` allows) and learns its
  // options.
  static base::Result<Client> connect(const ClientOptions& opts);
  // Connects to the server that listens at `socketPath` and learns its
  // options, without the lock, a start or a comparison of options: for a
  // web console's tab, which lives in that server. Each call waits for its
  // answer up to `callTimeout`.
  static base::Result<Client> dial(const std::string& socketPath, std::chrono::milliseconds callTimeout = kCallTimeout);

  // The sessions this client creates start in `dir` (absolute): the working
  // directory of the command for a client that connect() made, the home
  // directory for one that dial() made unless this says otherwise. The
  // server learns it with the first create (or web console).
  void startIn(std::string dir) { startDir_ = std::move(dir); }
  // The sessions this client creates keep no screen in the server
  // (devhost.no_screens): for one-shot sessions nobody views. The server
  // learns it with the first create.
  void keepNoScreens() { tellNoScreens_ = true; }
  // The sessions this client creates get these "NAME=VALUE" entries of
  // common/creator_env.h, in place of the plugin's (devhost.start_env): a
  // client that connect() made passes its own environment's. The server
  // learns it with the first create.
  void passEnvironment(std::vector<std::string> env) { env_ = std::move(env); }

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  base::Result<terminal::CreateResult> create(int cols, int rows);
  // The number of bytes the shell accepted.
  base::Result<int64_t> write(const std::string& session, std::string_view bytes);
  // Data holds the output bytes, decoded.
  base::Result<terminal::ReadResult> read(const std::string& session, std::optional<uint64_t> cursor, int64_t maxBytes);
  // A read sent without waiting for its answer, so that the next is at
  // the plugin while this one's answer travels; takeRead() gives the
  // answers in the order the reads were posted. With `waitMs`, the server
  // holds the read until output comes, the end, or that time
  // (devhost.read): then other calls may come between the post and the
  // take, and the read's answer, should it come during one, is kept for
  // takeRead.
  base::Status postRead(const std::string& session, std::optional<uint64_t> cursor, int64_t maxBytes,
                        int64_t waitMs = 0);
  base::Result<terminal::ReadResult> takeRead();
  // Whether the answer to the oldest posted read is here, so that takeRead
  // would not wait; takes in what the connection holds without waiting for
  // more. Fails as a call does when the server has gone.
  base::Result<bool> readAnswered();
  // The reads posted are no longer wanted: their answers, now or later,
  // are dropped.
  void forgetReads();
  bool readsPosted() const { return !posted_.empty(); }
  base::Result<terminal::AttachResult> attach(const std::string& session, std::optional<uint64_t> cursor);
  base::Status resize(const std::string& session, int cols, int rows);
  base::Status close(const std::string& session);
  base::Result<std::vector<terminal::Info>> list();
  // Newest first; an empty session id means every session.
  base::Result<terminal::HistoryResult> history(const std::string& session, int64_t limit);

  // ---- the server's own

  // The running server's options, as learnt at connect.
  const wire::ServerInfo& server() const { return server_; }
  base::Result<std::vector<wire::ClientRecord>> clients();
  base::Result<std::vector<wire::SessionRecord>> sessions();
  // What the next session this client creates is: its name, title and
  // command (devhost.next_session). A bad or taken name is refused here,
  // before any session is made.
  base::Status nextSession(const wire::NextSessionParams& p);
  // Gives `session` the name `name` (devhost.rename).
  base::Status rename(const std::string& session, const std::string& name);
  // What show() learns.
  struct Shown {
    std::optional<uint64_t> resume;     // the cursor the last client to leave it had reached, when one did
    std::optional<std::string> redraw;  // asked for: the bytes that draw its screen (none without a model)
    uint64_t at = 0;                    // the cursor of the output after them
  };
  // This client shows `session` from now on (a session it created, it
  // shows already), with a terminal of `cols` x `rows` when they are not
  // 0 (the session takes that size: this client is its latest); with
  // `redraw`, the screen drawn at it, whole, however many parts the
  // server sent it in.
  base::Result<Shown> show(const std::string& session, bool redraw = false, int cols = 0, int rows = 0);
  // The size of the session shown here, as the server last said (at
  // show() and whenever it changes); 0 x 0 before it said.
  const wire::SizeData& sessionSize() const { return size_; }
  // This client shows no session any more.
  base::Status hide();
  // Stops the server (every session ends) and waits until it is gone.
  base::Status stopServer();
  // Has the server serve a web console (`p`) until this client
  // disconnects.
  base::Result<wire::WebResult> serveWeb(const wire::WebParams& p);
  // A fresh one-time URL of each running web console.
  base::Result<std::vector<std::string>> webLinks();

  // The connection, for a loop that polls it beside other descriptors: it
  // becomes readable when the server sends something unasked (the size,
  // its ending) or answers a posted read.
  int fd() const { return conn_.get(); }
  // Takes what the server sent unasked: fails (ErrServerGone) when it is
  // going away.
  base::Status takeNotices();
  // Lets the server go: it treats a session shown here as left.
  void disconnect();

  // One line for a person: a refusal of the plugin in English with its own
  // text after it, a refusal of the server as it worded it, that the
  // server did not answer in time, or why it went away.
  std::string describe(const base::Error& err);

 private:
  explicit Client(base::UniqueFd fd) : conn_(std::move(fd)) {}
  // Asks the server's options into server_.
  base::Status learnServer();
  base::Result<std::string> call(std::string_view method, std::string params);
  // The two halves of call(): the request, then the answer with its id.
  base::Result<std::string> post(std::string_view method, std::string params);
  base::Result<std::string> await(const std::string& id);
  // Takes in one envelope the server sent: an event, or the answer to a
  // posted read, kept aside; `id`'s answer is returned.
  base::Result<std::optional<pluginapi::Response>> takeIn(pluginapi::FdReader& r, const std::string& id);
  // `r`, a refusal in it marked as the plugin's (ErrByPlugin).
  static base::Result<std::string> byPlugin(base::Result<std::string> r);
  // The result text of "terminal.<verb>", or the refusal.
  base::Result<std::string> callPlugin(std::string_view verb, std::string params);
  // callPlugin, with the result decoded into T.
  template <class T>
  base::Result<T> callFor(std::string_view verb, std::string params);
  base::Error lost(const base::Error& cause);
  base::Error unanswered();
  base::Status readNotice(std::chrono::milliseconds limit);
  base::Status waitGone();
  base::Status sendStartDir();
  base::Status sendNoScreens();
  base::Status sendStartEnv();
  // Parts 1 to `parts` - 1 of the redraw of the last attach, after
  // `redraw`.
  base::Status redrawRest(const std::string& session, int64_t parts, std::string& redraw);
  // The shell a session runs, for the plugin's record of it.
  void nameShell(std::string& shell) const;

  // Takes in what the server sent unasked but the ending.
  void takeEvent(const pluginapi::Envelope& env);

  base::UniqueFd conn_;
  std::string startDir_;
  bool startDirSent_ = false;
  bool tellNoScreens_ = false;                   // still to tell the server
  std::optional<std::vector<std::string>> env_;  // still to tell the server, when set
  wire::ServerInfo server_;
  wire::SizeData size_;
  std::string ending_;  // the reason the server gave as it ended
  uint64_t seq_ = 0;
  std::chrono::milliseconds callTimeout_ = kCallTimeout;
  std::deque<std::string> posted_;  // ids of the posted reads, oldest first
  // Answers to posted reads that came during another call, by id.
  std::map<std::string, pluginapi::Response> early_;
};

}  // namespace devhost
