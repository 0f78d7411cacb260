/*
 * Keeps one client callback per type in a map guarded by engine::Lock(). RegisterCallback checks
 * the session and cursor, then stores or erases an entry. DeliverCallback copies the entry under
 * the lock and releases it before filling the client's buffer and calling the routine, so the
 * routine may call back into the engine. ReportProgress builds a zeroed ProgressInfo and delivers
 * it. The engine drops entries when the session ends or when the cursor they name closes.
 */
#include "nex/callback.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "nex/engine.h"

namespace nex {
namespace {

// A cursor of 0 ties the entry to the session; a nonzero cursor lets DropCursorCallbacks remove it
// when that cursor closes.
struct Registration {
  std::uint32_t cursor = 0;
  std::uint32_t clientData = 0;
  std::uint16_t length = 0;
  void* buffer = nullptr;
  CallbackRoutine routine = nullptr;
};

// Guarded by engine::Lock().
std::map<std::int32_t, Registration>& Registrations() {
  static std::map<std::int32_t, Registration> registrations;
  return registrations;
}

}  // namespace

Result RegisterCallback(std::uint32_t cursor, std::int32_t type, std::uint32_t clientData,
                        std::uint16_t length, void* buffer, CallbackRoutine routine) {
  return GuardAllocation("RegisterCallback", [&] {
    auto lock = engine::Lock();
    if (!engine::SessionActive()) {
      return Fail(kNoSession, "RegisterCallback called without an engine session");
    }
    if (cursor != 0 && engine::FindCursor(cursor) == nullptr) {
      return Fail(kInvalidCursor, "RegisterCallback: no open cursor " + std::to_string(cursor));
    }
    // Removal comes before the buffer check, so a null routine removes the entry whatever buffer
    // and length are passed.
    if (routine == nullptr) {
      Registrations().erase(type);
      return Result{kOk};
    }
    if (buffer == nullptr && length != 0) {
      return Fail(kInvalidParameter, "RegisterCallback: buffer is null but length is " +
                                         std::to_string(length));
    }
    Registrations()[type] = Registration{cursor, clientData, length, buffer, routine};
    return Result{kOk};
  });
}

std::int32_t DeliverCallback(std::int32_t type, const void* report, std::size_t size) {
  // The copy is taken under the lock. A removal that happens after the copy still lets this call
  // reach the old routine and buffer.
  Registration registration;
  {
    auto lock = engine::Lock();
    auto it = Registrations().find(type);
    if (it == Registrations().end()) return 0;
    registration = it->second;
  }
  // With a 268-byte report and length 100, 100 bytes are copied. With length 0, nothing is copied,
  // but the routine is still called.
  std::size_t count = std::min<std::size_t>(size, registration.length);
  if (count != 0 && report != nullptr) std::memcpy(registration.buffer, report, count);
  return registration.routine(type, registration.clientData, registration.buffer);
}

std::int32_t ReportProgress(std::uint8_t phase, std::uint16_t percent, std::string_view message) {
  ProgressInfo info;
  // Zeroing fills reserved and the end of message, so the text always ends in NUL.
  std::memset(&info, 0, sizeof info);
  info.percentDone = std::min<std::uint16_t>(percent, 100);
  // A 300-byte message keeps 260 bytes, and byte 261 stays NUL.
  std::size_t count = std::min(message.size(), sizeof info.message - 1);
  if (count != 0) std::memcpy(info.message, message.data(), count);
  info.phase = phase;
  return DeliverCallback(kCallbackProgress, &info, sizeof info);
}

namespace engine {

void DropCallbacks() { Registrations().clear(); }

void DropCursorCallbacks(std::uint32_t cursor) {
  std::erase_if(Registrations(), [cursor](const auto& entry) { return entry.second.cursor == cursor; });
}

}  // namespace engine
}  // namespace nex
