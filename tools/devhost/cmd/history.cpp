// One line per recorded chunk, so that grep and a pager work on the output:
//
//   2026-12-30 04:31:02  t-0123456789abcdef  #3  ls -l^M
//
// Times are shown in the local zone to the second; the plugin's own RFC 3339
// text is shown as it is when it cannot be read.
#include "devhost/cmd/history.h"

#include <ctime>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "devhost/cli/report.h"
#include "devhost/client/client.h"
#include "terminal/wire.h"

namespace devhost {

namespace {

std::string localTime(const std::string& rfc3339) {
  auto t = base::parseRFC3339(rfc3339);
  if (!t) return rfc3339;
  const time_t sec = static_cast<time_t>(t->unixSec);
  std::tm tm{};
  if (!::localtime_r(&sec, &tm)) return rfc3339;
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return rfc3339;
  return buf;
}

}  // namespace

std::string visibleInput(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '^';
      out += static_cast<char>(c == 0x7f ? '?' : c + 0x40);
      ++i;
      continue;
    }
    size_t len = 1;
    auto r = base::decodeRune(bytes, i, len);
    if (!r) {
      out += fmt::format("\\x{:02x}", c);
    } else if (base::isPrintRune(*r)) {
      out.append(bytes.substr(i, len));
    } else {
      out += fmt::format("\\u{{{:04X}}}", static_cast<uint32_t>(*r));
    }
    i += len;
  }
  return out;
}

int runHistory(const Options& opts) {
  auto client = Client::connect(clientOptions(opts));
  if (!client) {
    report(client.error().text());
    return 1;
  }
  auto h = client->history(opts.session, terminal::kMaxHistoryLimit);
  if (!h) {
    report(client->describe(h.error()));
    return 1;
  }
  const std::string stateDir = client->server().StateDir;
  client->disconnect();
  if (!h->StorageError.empty()) report(fmt::format("history storage: {}", h->StorageError));
  if (!h->Enabled) {
    report("history is off (TIRN_TERMINAL_HISTORY)");
    return 0;
  }
  if (h->Entries.empty()) {
    const std::string dir = base::joinPath(stateDir, "history");
    // A session leaves a record with its first input: without one, the
    // plugin never knew a session of that id.
    if (!opts.session.empty()) {
      report(fmt::format("unknown session {}: no input recorded for it in {}", opts.session, dir));
      return 1;
    }
    report(fmt::format("no recorded input in {}", dir));
    return 0;
  }
  for (const auto& e : h->Entries) {
    std::string line = fmt::format("{}  {}  #{}  {}", base::escapeUnprintable(localTime(e.At)),
                                   base::escapeUnprintable(e.SessionID), e.Seq, visibleInput(e.Data.bytes));
    if (e.Truncated) line += fmt::format("  [kept {} of {} bytes]", e.Data.bytes.size(), e.OriginalBytes);
    fmt::print("{}\n", line);
  }
  return 0;
}

}  // namespace devhost
