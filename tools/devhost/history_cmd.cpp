// One line per recorded chunk, so that grep and a pager work on the output:
//
//   2026-12-30 04:31:02  t-0123456789abcdef  #3  ls -l^M
//
// Times are shown in the local zone to the second; the plugin's own RFC 3339
// text is shown as it is when it cannot be read.
#include "history_cmd.h"

#include <ctime>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "client.h"
#include "report.h"

namespace host::devhost {

namespace {

// The largest answer the plugin gives.
constexpr int64_t kHistoryLimit = 200;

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
  auto h = client->history(opts.session, kHistoryLimit);
  if (!h) {
    report(client->describe(h.error()));
    return 1;
  }
  const std::string stateDir = client->server().StateDir;
  client->disconnect();
  if (!h->storageError.empty()) report(fmt::format("history storage: {}", h->storageError));
  if (!h->enabled) {
    report("history is off (TIRN_TERMINAL_HISTORY)");
    return 0;
  }
  if (h->entries.empty()) {
    report(fmt::format("no recorded input in {}", base::joinPath(stateDir, "history")));
    return 0;
  }
  for (const auto& e : h->entries) {
    std::string line = fmt::format("{}  {}  #{}  {}", base::escapeUnprintable(localTime(e.at)),
                                   base::escapeUnprintable(e.sessionID), e.seq, visibleInput(e.data));
    if (e.truncated) line += fmt::format("  [kept {} of {} bytes]", e.data.size(), e.originalBytes);
    fmt::print("{}\n", line);
  }
  return 0;
}

}  // namespace host::devhost
