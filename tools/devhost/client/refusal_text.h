// The plugin's refusals as a person reads them: one table, from the error
// code to an English sentence that says what happened and, where there is
// one, what to do; the plugin's own text (in its language) follows in
// parentheses, so nothing it said is lost:
//
//   the plugin's session limit (4) is reached: close a session
//   (tirn-devhost ls, kill N) or start the server with
//   --set TIRN_TERMINAL_MAX_SESSIONS=16 (the plugin's text: 会话数已达上限 4，…)
//
// The plugin's text is never parsed: a number the sentence gives comes
// from the server's own settings (the --set it was started with, else the
// limit the server asks for, common/plugin_options.h).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace devhost {

// `err`, a refusal of the plugin (client.h), in English: the sentence of
// its code and "(the plugin's text: MESSAGE)"; a code the table does not
// know keeps its "CODE: MESSAGE" form. `settings` are the server's
// ("NAME=VALUE", wire::ServerInfo).
std::string refusalText(const base::Error& err, const std::vector<std::string>& settings);

}  // namespace devhost
