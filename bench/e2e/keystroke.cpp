// Keystroke echo: one byte written, then polled for until it comes back.
//
// "Echo" here is the program's, not the line discipline's: the session runs
// `stty raw -echo; exec cat`, so the kernel echoes nothing and cat reads each
// byte at once (no line buffering in raw mode) and writes it back. That is
// the path a keystroke takes in an editor or in a shell's line editor, which
// also run in raw mode and draw what was typed themselves: host → plugin →
// master → cat → master → plugin → host.
//
// Through the plugin: a terminal.write of the byte, then terminal.read
// requests (default max) until one carries it. On the bare pseudo-terminal:
// write(2) of the byte on the master, then non-blocking reads until it is
// back. Both poll without sleeping. The host side sends prepared frames
// (as in the round-trip figures), so only the serving side differs.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/base64.h"
#include "e2e/harness.h"
#include "e2e/rawpty.h"
#include "e2e/wire.h"

namespace e2e {
namespace {

constexpr int kBlocks = 10;
constexpr const char* kReady = "READY";

char keyFor(int i) { return static_cast<char>('a' + i % 26); }

// Reads the bare master until the ready mark has been seen.
bool awaitReady(int fd, std::chrono::milliseconds limit) {
  std::string seen;
  const auto until = Clock::now() + limit;
  char buf[4096];
  while (!seen.contains(kReady)) {
    if (Clock::now() > until) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void runKeystroke(const Config& cfg, const Workspace& ws, Report& rep) {
  const std::string prog = ws.script("rawcat.sh", std::string("stty raw -echo; printf ") + kReady + "; exec cat");
  auto t = Tirn::start(cfg, pluginEnv(ws, "state-keys"));
  if (!t) return rep.add({"3 keystroke", "echo", "failed: " + t.error().text(), "", "", "", ""});
  auto sid = t->create(prog);
  if (!sid) return rep.add({"3 keystroke", "echo", "failed: " + sid.error().text(), "", "", "", ""});
  if (auto r = t->readUntil(*sid, kReady, std::chrono::seconds(10)); !r)
    return rep.add({"3 keystroke", "echo", "failed: " + r.error().text(), "", "", "", ""});

  auto pty = startOnRawPty({"/bin/sh", prog}, shellEnv(ws));
  if (!pty) return rep.add({"3 keystroke", "echo", "", "failed: " + pty.error().text(), "", "", ""});
  if (!awaitReady(pty->master.get(), std::chrono::seconds(10)))
    return rep.add({"3 keystroke", "echo", "", "failed: the raw pty program never got ready", "", "", ""});
  const int master = pty->master.get();
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  // One prepared write frame per key, and the read frame.
  std::vector<std::string> writes;
  writes.reserve(26);
  for (int k = 0; k < 26; ++k)
    writes.push_back(
        framed(R"({"type":"request","id":"k-1","req_id":"k-1","method":"terminal.write","params":{"session_id":")" +
               *sid + R"(","data":")" + base::base64Encode(std::string(1, keyFor(k))) + "\"}}"));
  const std::string readFrame =
      framed(R"({"type":"request","id":"k-2","req_id":"k-2","method":"terminal.read","params":{"session_id":")" + *sid +
             "\"}}");
  host::Plugin& p = t->plugin();
  int64_t polls = 0;
  const auto viaPlugin = [&](int i) -> bool {
    if (!p.sendBytes(writes[static_cast<size_t>(i % 26)]) || !p.readFrame()) return false;
    const std::string want = "\"data\":\"" + base::base64Encode(std::string(1, keyFor(i))) + "\"";
    for (int tries = 0; tries < 1'000'000; ++tries) {
      ++polls;
      if (!p.sendBytes(readFrame)) return false;
      auto got = p.readFrame();
      if (!got) return false;
      if (got->contains("\"bytes\":0,")) continue;
      return got->contains(want);
    }
    return false;
  };
  // The host may also send the first read right behind the write, without
  // waiting for the write's answer: answers come back in request order.
  const auto viaPluginEager = [&](int i) -> bool {
    if (!p.sendBytes(writes[static_cast<size_t>(i % 26)] + readFrame) || !p.readFrame()) return false;
    const std::string want = "\"data\":\"" + base::base64Encode(std::string(1, keyFor(i))) + "\"";
    for (int tries = 0; tries < 1'000'000; ++tries) {
      ++polls;
      auto got = p.readFrame();
      if (!got) return false;
      if (!got->contains("\"bytes\":0,")) return got->contains(want);
      if (!p.sendBytes(readFrame)) return false;
    }
    return false;
  };
  const auto viaRaw = [&](int i) -> bool {
    const char c = keyFor(i);
    if (::write(master, &c, 1) != 1) return false;
    for (;;) {
      char got;
      const ssize_t n = ::read(master, &got, 1);
      if (n == 1) return got == c;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return false;
    }
  };

  std::vector<double> tirn, eager, raw;
  const int per = std::max(1, cfg.echoSamples / kBlocks);
  bool ok = true;
  int key = 0;
  const auto sample = [&](const auto& fn, std::vector<double>* out) {
    const int64_t t0 = monoNs();
    ok = ok && fn(key++);
    if (out != nullptr) out->push_back(static_cast<double>(monoNs() - t0));
  };
  for (int i = 0; i < per / 4 + 1 && ok; ++i) sample(viaPlugin, nullptr), sample(viaRaw, nullptr);
  const int64_t warmPolls = polls;
  int64_t eagerPolls = 0;
  for (int b = 0; b < kBlocks && ok; ++b) {
    for (int i = 0; i < per && ok; ++i) sample(viaPlugin, &tirn);
    for (int i = 0; i < per && ok; ++i) sample(viaRaw, &raw);
    const int64_t before = polls;
    for (int i = 0; i < per && ok; ++i) sample(viaPluginEager, &eager);
    eagerPolls += polls - before;
  }
  (void)t->close(*sid);
  if (!ok) return rep.add({"3 keystroke", "echo", "failed: a key did not come back as sent", "", "", "", ""});
  const Stats a = summarize(tirn), b = summarize(raw);
  rep.add({"3 keystroke", "echo of one byte (raw-mode cat) median", fmtNs(a.median), fmtNs(b.median) + " (raw pty)",
           fmtRatio(a.median / b.median), "≤ 2×", verdict(a.median <= 2 * b.median)});
  rep.add({"3 keystroke", "echo of one byte p99", fmtNs(a.p99), fmtNs(b.p99), fmtRatio(a.p99 / b.p99), "", ""});
  const Stats e = summarize(eager);
  rep.add({"3 keystroke", "echo, host sending the first read behind the write, median", fmtNs(e.median),
           fmtNs(b.median) + " (raw pty)", fmtRatio(e.median / b.median), "≤ 2×", verdict(e.median <= 2 * b.median)});
  rep.note(
      fmt::format("Keystroke echo through the plugin took {:.2f} terminal.read requests per key on average "
                  "({:.2f} when the first read follows the write at once).",
                  static_cast<double>(polls - warmPolls - eagerPolls) / static_cast<double>(tirn.size()),
                  static_cast<double>(eagerPolls) / static_cast<double>(eager.size())));
}

}  // namespace e2e
