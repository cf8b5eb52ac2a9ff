#include "devhost/client/refusal_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "devhost/client/client.h"
#include "devhost/common/plugin_options.h"
#include "pluginapi/errors.h"

namespace devhost {

namespace {

// The limit the server's plugin has, read from its settings as the plugin
// reads them: the server passes no TIRN_* variable of its own environment
// on, so without a --set the plugin has the limit the server asked for.
int64_t sessionLimit(const std::vector<std::string>& settings) {
  const std::string prefix = fmt::format("{}=", kMaxSessionsSetting);
  int64_t limit = kMaxSessions;
  for (const auto& s : settings) {
    if (!s.starts_with(prefix)) continue;
    const auto n = base::parseInt64(base::trimSpace(std::string_view(s).substr(prefix.size())));
    limit = !n || *n < 1 ? kPluginDefaultSessions : std::min<int64_t>(*n, kMaxSessions);
  }
  return limit;
}

std::string sessionLimitText(const std::vector<std::string>& settings) {
  const int64_t limit = sessionLimit(settings);
  const std::string close = "close a session (tirn-devhost ls, kill N)";
  if (limit == kMaxSessions)
    return fmt::format("the plugin's session limit ({}, its most) is reached: {}", limit, close);
  return fmt::format("the plugin's session limit ({}) is reached: {} or start the server with --set {}={}", limit,
                     close, kMaxSessionsSetting, kMaxSessions);
}

struct Sentence {
  const base::Error* code;
  std::string_view text;
  std::string (*make)(const std::vector<std::string>& settings) = nullptr;  // in place of text
};

// Checked in order: an unknown method comes as E_NOTFOUND too.
const Sentence kSentences[] = {
    {&ErrUnknownMethod,
     "the running server does not know this request: it is of another version of tirn-devhost "
     "(tirn-devhost kill-server ends it and its sessions)"},
    {&pluginapi::ErrInvalid, "the plugin refused the request as malformed or out of range"},
    {&pluginapi::ErrNotFound, "no such session: it has ended or was closed"},
    {&pluginapi::ErrUnauthorized, "the session belongs to another client"},
    {&pluginapi::ErrConflict, "the session cannot do that in its present state"},
    {&pluginapi::ErrRateLimit, "", sessionLimitText},
    {&pluginapi::ErrUpstream, "the session's terminal failed or did not answer in time"},
    {&pluginapi::ErrUnsupported, "this system gives the plugin no pseudo-terminals"},
    {&pluginapi::ErrInternal, "the plugin failed"},
};

}  // namespace

std::string refusalText(const base::Error& err, const std::vector<std::string>& settings) {
  for (const Sentence& s : kSentences) {
    if (!err.is(*s.code)) continue;
    const std::string sentence = s.make ? s.make(settings) : std::string(s.text);
    return fmt::format("{} (the plugin's text: {})", sentence, refusalMessage(err));
  }
  return err.text();
}

}  // namespace devhost
