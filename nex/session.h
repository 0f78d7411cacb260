// The engine session: process-wide, at most one at a time.
#pragma once

#include "nex/errors.h"

namespace nex {

// Reads the configuration (see config.h) and starts the session with its
// aliases. kSessionActive if already started; kConfigError (context: file,
// line and fault) if the configuration is refused, and no session starts.
Result SessionStart();

// Ends the session: closes all cursors and drops all callback
// registrations. kNoSession if none is active.
Result SessionEnd();

bool SessionActive();

}  // namespace nex
