// The fixed error values of the plugin SDK, and the codes of refused
// requests.
//
// Every frame and envelope failure is one of the six frame sentinels, alone
// or wrapped with its cause as "<sentinel>: <cause>" (base::wrap2), so a caller classifies a
// failure with err.is(ErrTruncatedFrame) or err.is(base::ErrEOF) and never by
// its text. The texts are part of the protocol's observable behaviour: the
// plugin's exit log line carries them verbatim.
//
// A refused request is answered with an Error record whose Code is one of
// the eight codes below. The plugin writes them; a client reads them back
// into error values through codeSentinel, whose sentinels have the codes as
// their texts, and then branches with err.is(ErrNotFound).
#pragma once

#include <string_view>

#include "base/error.h"

namespace pluginapi {

// ---------------------------------------------------------------- frames

// The payload is empty (length 0).
extern const base::Error ErrEmptyFrame;
// The payload has 1 byte, too few for the shortest JSON object "{}".
extern const base::Error ErrShortFrame;
// The payload is longer than the limit (MaxFrameBytes or the caller's own).
extern const base::Error ErrFrameTooLarge;
// The stream ended or failed inside a frame.
extern const base::Error ErrTruncatedFrame;
// The payload does not decode as an envelope.
extern const base::Error ErrBadEnvelope;
// The "type" key names none of the five envelopes.
extern const base::Error ErrUnknownFrameType;

// ---------------------------------------------------------------- codes

// The request is malformed or an argument is out of range.
inline constexpr std::string_view CodeInvalid = "E_INVALID";
// No such method, or no open session with that id.
inline constexpr std::string_view CodeNotFound = "E_NOTFOUND";
// The session or history belongs to another client.
inline constexpr std::string_view CodeUnauthorized = "E_UNAUTHORIZED";
// The request conflicts with the session's state.
inline constexpr std::string_view CodeConflict = "E_CONFLICT";
// The session limit is reached.
inline constexpr std::string_view CodeRateLimit = "E_RATELIMIT";
// The pseudo-terminal failed or did not respond in time.
inline constexpr std::string_view CodeUpstream = "E_UPSTREAM";
// The platform offers no pseudo-terminals.
inline constexpr std::string_view CodeUnsupported = "E_UNSUPPORTED";
// Any other failure.
inline constexpr std::string_view CodeInternal = "E_INTERNAL";

// An unknown method is refused with CodeNotFound and a message of this
// prefix and the method exactly as sent ("未知方法: terminal.rename"); the
// prefix tells it from a session that is not found.
inline constexpr std::string_view UnknownMethodPrefix = "未知方法: ";

// One sentinel per code, its text the code itself.
extern const base::Error ErrInvalid;
extern const base::Error ErrNotFound;
extern const base::Error ErrUnauthorized;
extern const base::Error ErrConflict;
extern const base::Error ErrRateLimit;
extern const base::Error ErrUpstream;
extern const base::Error ErrUnsupported;
extern const base::Error ErrInternal;

// The sentinel of `code`, or nullptr for a text that is none of the eight.
const base::Error* codeSentinel(std::string_view code);

}  // namespace pluginapi
