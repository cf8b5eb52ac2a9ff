// The request loop: read a frame, take it up if it is a Request, route its
// method, write exactly one Response, and read the next frame. Requests are
// handled one at a time, so responses leave in request order.
//
// The loop ends when the host closes the stream (success), after
// "tirn.shutdown" (success, once every session is closed), or on a failed
// read, an undecodable frame or a failed response write (an error). A
// response too large for a frame does not end it: it is answered by an
// E_INTERNAL error for the same id instead, or, when the ids alone leave no
// room even for that, logged and not answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "plugin/config.h"
#include "plugin/conn.h"
#include "pluginapi/envelope.h"

namespace terminal {
class Manager;
}

namespace plugin {

base::Status serve(Conn& conn, terminal::Manager& mgr, const base::Logger& log, const Config& cfg);
// The Request a payload holds; nullopt (and no error) for any other envelope.
base::Result<std::optional<pluginapi::Request>> decodeRequest(std::string_view payload, const base::Logger& log);
// The response to one request, and whether the loop stops after it.
std::pair<pluginapi::Response, bool> dispatch(const pluginapi::Request& req, terminal::Manager& mgr,
                                              const base::Logger& log, const Config& cfg);
// The verb of a terminal method: the method with "<plugin id>." removed once
// if it starts with it, when that is a verb of the handler table
// (terminalVerbs, methods.h).
std::optional<std::string_view> terminalVerb(std::string_view method, std::string_view pluginID);

}  // namespace plugin
