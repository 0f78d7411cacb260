/*
 * Starts and ends the process-wide engine session and reports whether one is active, always
 * reading and changing that state under engine::Lock.
 */
#include "nex/session.h"

#include <utility>

#include "nex/config.h"
#include "nex/engine.h"

namespace nex {

Result SessionStart() {
  return GuardAllocation("SessionStart", [] {
    {
      auto lock = engine::Lock();
      // This early check avoids loading the configuration when a session is plainly already
      // running.
      if (engine::SessionActive()) return Fail(kSessionActive, "SessionStart called twice");
    }
    // Read the file without the lock; a concurrent start is caught below.
    ConfigResult config = LoadConfig();
    if (!config.ok()) return Fail(kConfigError, std::move(config.error));
    auto lock = engine::Lock();
    // Two concurrent starts may both load the configuration, but only the first to retake the lock
    // sets the session; the other gets kSessionActive.
    if (engine::SessionActive()) return Fail(kSessionActive, "SessionStart called twice");
    engine::SetSession(true, std::move(config.aliases));
    return Result{kOk};
  });
}

Result SessionEnd() {
  auto lock = engine::Lock();
  if (!engine::SessionActive()) return Fail(kNoSession, "SessionEnd without SessionStart");
  // The session's aliases are replaced with an empty set.
  engine::SetSession(false, {});
  return kOk;
}

bool SessionActive() {
  // The lock keeps this read from racing with SessionStart or SessionEnd.
  auto lock = engine::Lock();
  return engine::SessionActive();
}

}  // namespace nex
