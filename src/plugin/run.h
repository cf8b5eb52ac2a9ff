// The whole process body: configuration, the connection, the handshake, the
// session manager and the request loop, closing everything on every way out.
#pragma once

#include "base/error.h"
#include "base/log.h"

namespace plugin {

base::Status run(const base::Logger& log);

}  // namespace plugin
