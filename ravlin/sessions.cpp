#include "ravlin/sessions.h"

#include <set>
#include <string>

#include "nex/session.h"

namespace ravlin {
namespace {

std::set<std::uint16_t>& Open() {
  static std::set<std::uint16_t> open;
  return open;
}

// Handles are handed out in rising order and wrap around, skipping 0 and any
// still open, so a stale handle is unlikely to name a newer session.
std::uint16_t& LastHandle() {
  static std::uint16_t last = 0;
  return last;
}

}  // namespace

nex::Result OpenSession(std::uint16_t* handle) {
  if (!handle) return nex::Fail(nex::kInvalidParameter, "RvInit: no place for the session handle");
  if (!nex::SessionActive()) return nex::Fail(nex::kNoSession, "RvInit: the engine session must be started first");
  auto& open = Open();
  if (open.size() >= kMaxSessions)
    return nex::Fail(nex::kTooManyLibrarySessions, "RvInit: " + std::to_string(kMaxSessions) + " sessions are open");
  std::uint16_t h = LastHandle();
  do {
    ++h;
  } while (h == 0 || open.count(h));
  LastHandle() = h;
  open.insert(h);
  *handle = h;
  return nex::kOk;
}

nex::Result CloseSession(std::uint16_t handle) {
  if (Open().erase(handle) == 0)
    return nex::Fail(nex::kInvalidLibrarySession, "RvExit: session handle " + std::to_string(handle) + " is not open");
  return nex::kOk;
}

nex::Result CheckSession(std::uint16_t handle, const char* function) {
  if (!Open().count(handle))
    return nex::Fail(nex::kInvalidLibrarySession,
                     std::string(function) + ": session handle " + std::to_string(handle) + " is not open");
  return nex::kOk;
}

}  // namespace ravlin
