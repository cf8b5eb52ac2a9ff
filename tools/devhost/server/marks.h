// The marks: what the server knows of each session beyond the plugin's own
// record. Its number for people, where the last client to leave it had
// read to, when input last came, whether its output has ended, when the
// server next reads its output, and its login: the shell's process id,
// where its creator asked it to start, and whether the login helper has
// taken it; the session's screen (screen/screen.h) with the cursor of the
// output it has taken in, and the output kept for the clients
// (output_ring.h). Marks follow the plugin's answers: a created session
// gets one, a closed or vanished one loses it, and a list brings them in
// line; a session whose end the server has read and closed stays, listed
// as ended, until a client closes it, so that each client reads it to its
// end and ls still shows it.
//
// Numbers count from 1 in the order the server learns of the sessions and
// are never given twice while it runs, so that a number names one session
// until it ends: closing session 2 leaves 3 as 3, and the next new one is
// 4 (tmux numbers its sessions alike). The one-shot sessions of exec take
// none (number 0), so that a run of them leaves the numbers people see
// alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "devhost/screen/screen.h"
#include "devhost/server/output_ring.h"
#include "terminal/wire.h"

namespace devhost {

struct Mark {
  int64_t number = 0;  // for people (ls, attach N, kill N, the list)
  std::optional<uint64_t> resume;
  std::optional<base::Time> detachedAt;
  base::Time lastInput;
  bool ended = false;
  // The server's reads of the session (feed.cpp): one at the plugin at a
  // time, the next due at nextDrain while none is; after a read that found
  // nothing, the wait before the next (idleMs), and how many reads follow
  // at once after input (hot), when its echo is on its way.
  bool draining = false;
  std::chrono::steady_clock::time_point nextDrain;
  // Its next read waits for a client that shows it and is too far behind
  // (feed.cpp).
  bool held = false;
  std::unique_ptr<Screen> screen;  // from creation; a session met in a list gets one with its first output
  bool noScreen = false;           // its creator asked for none (devhost.no_screens)
  uint64_t fed = 0;                // the output up to here is in `screen`
  int64_t shellPID = 0;            // 0 for a session the server learnt of from a list
  std::string startDir;            // empty: the home directory
  bool loginTaken = false;
  // Every byte of the output, once and in order, kept for the clients
  // (out): all but a session without a screen, whose one client reads the
  // plugin itself.
  bool followed = false;
  // The server closed it in the plugin once it had read its end (record:
  // the plugin's record of it as it was then, for the lists and attaches
  // that still name it, feed.cpp); and a client closed it too: it goes
  // once nobody shows it.
  bool closed = false;
  bool closeAsked = false;
  int idleMs = 0;
  int hot = 0;
  OutputRing out;
  std::optional<terminal::Info> record;
  std::string name;                             // the one people gave it (session_names.cpp), or empty
  std::string title;                            // given at its start, or empty
  std::optional<std::vector<std::string>> env;  // its creator's (devhost.start_env), when it said
  std::vector<std::string> command;             // run under the login shell; empty: the shell itself
};

class SessionMarks {
 public:
  // Keeps no screens at all.
  static constexpr int kNoScreens = -1;
  // The output kept per session for its clients, unless set otherwise
  // (TIRN_DEVHOST_BUFFER), and of every session together.
  static constexpr size_t kDefaultBuffer = 4u << 20;
  static constexpr size_t kMaxBuffer = 256u << 20;
  static constexpr size_t kTotalBuffer = 64u << 20;
  explicit SessionMarks(int scrollback = Screen::kDefaultScrollback, size_t buffer = kDefaultBuffer)
      : scrollback_(scrollback), buffer_(buffer) {}

  // A session the plugin has just created, at its size; without `screen`,
  // it never gets one, nor a number.
  void created(const std::string& session, int cols, int rows, bool screen = true);
  // Output of `session` from stream position `start`, as a read brought
  // it: what the screen and the kept output have not taken in yet goes
  // into them.
  void output(Mark& m, uint64_t start, std::string_view bytes);
  // The kept output of every session together stays within kTotalBuffer:
  // beyond it the largest of those that have ended is halved, else the
  // largest.
  void boundOutput();
  // The mark of `session`, or nullptr.
  Mark* find(const std::string& session);
  void forget(const std::string& session) { marks_.erase(session); }
  // Brings the marks in line with the plugin's list: a session it does not
  // list loses its mark (the ids are returned), one without a mark gets
  // one.
  std::vector<std::string> follow(const terminal::ListResult& list);

  // Sessions whose output has not ended.
  int64_t live() const;
  std::map<std::string, Mark>& all() { return marks_; }
  // The session named `name`, or nullptr.
  const Mark* named(std::string_view name) const;
  // In creation order.
  std::vector<std::pair<std::string, const Mark*>> inOrder() const;

 private:
  Mark fresh() { return Mark{++seq_, {}, {}, base::now()}; }

  std::map<std::string, Mark> marks_;
  int64_t seq_ = 0;
  int scrollback_;
  size_t buffer_;
};

}  // namespace devhost
