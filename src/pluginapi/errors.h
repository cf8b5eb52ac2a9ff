// The fixed error values of the plugin SDK.
//
// Every frame and envelope failure is one of these six sentinels, alone or
// wrapped with its cause in the "%w: %w" form, so a caller classifies a
// failure with err.is(ErrTruncatedFrame) or err.is(base::ErrEOF) and never by
// its text. The texts are part of the protocol's observable behaviour: the
// plugin's exit log line carries them verbatim.
#pragma once

#include "base/error.h"

namespace pluginapi {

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

}  // namespace pluginapi
