// The nine terminal methods: the layer between the wire and the session
// manager. Each handler decodes its params, applies the defaults and the
// few checks that belong to the wire (a required session id, non-negative
// counts, base64 data), calls one manager or history operation and shapes
// its result; terminal errors become codes through mapTerminalError. The
// params and result records are the wire schema of terminal/wire.h.
//
// The handlers sit in one table of {verb, handler}, in routing order: the
// request loop finds a verb there and nowhere else.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "plugin/config.h"
#include "pluginapi/envelope.h"
#include "terminal/types.h"

namespace terminal {
class Manager;
}

namespace plugin {

// What a handler answers: the encoded result, or the error record that the
// response carries instead.
using MethodResult = std::expected<std::string, pluginapi::Error>;

// The verbs of the handler table, in routing order.
const std::vector<std::string_view>& terminalVerbs();

// Runs the handler of `verb`. `resp` is the response the result will travel
// in: the history handler sizes its result to fit one frame with it.
MethodResult handleTerminalVerb(const terminal::Context& ctx, std::string_view verb, const json::Raw& params,
                                terminal::Manager& mgr, const pluginapi::Response& resp, const Config& cfg);

// The code of a terminal error, by the first sentinel it wraps in the order
// invalid, not found, not owner, cursor expired, session limit, timeout,
// closed, unsupported, PTY I/O; "E_INTERNAL" otherwise. The message is the
// error's whole text.
pluginapi::Error mapTerminalError(const base::Error& err);
// As mapTerminalError, with the session-limit message naming MaxSessions.
pluginapi::Error createError(const base::Error& err, const Config& cfg);

// Fills `out` from the params: empty or null params leave it zero, anything
// but an object fails with "params 必须是 JSON 对象", an object that does not
// fit with "params 解析失败: " and the decoder's text.
template <class T>
std::expected<void, pluginapi::Error> decodeObject(const json::Raw& params, T& out);

// The normalised client id of list and the history verbs, "default" for a
// blank one.
base::Result<std::string> normalizeClientIDParam(std::string_view id);

// ------------------------------------------------------------ template

pluginapi::Error invalid(std::string message);

template <class T>
std::expected<void, pluginapi::Error> decodeObject(const json::Raw& params, T& out) {
  if (params.text.empty() || params.text == "null") return {};  // every field absent
  if (params.text[0] != '{') return std::unexpected(invalid("params 必须是 JSON 对象"));
  if (auto s = json::decode(params.text, out); !s)
    return std::unexpected(invalid("params 解析失败: " + s.error().text()));
  return {};
}

}  // namespace plugin
