// Client callbacks: registration by the client, delivery by the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nex/errors.h"

namespace nex {

// Called with the registered type and clientData and a pointer to the
// client's registered buffer, which holds the report. The meaning of the
// returned value depends on the callback type; it is handed back to the
// engine code that delivered the report.
using CallbackRoutine = std::int32_t (*)(std::int32_t type, std::uint32_t clientData, void* report);

// Progress of a long table operation; the report is a ProgressInfo.
//
// The routine's answer: 0 lets the operation go on; any other value asks it
// to stop. The operation then ends soon, on the thread that called it, with
// kCancelled, and leaves things as they were before it began: a check keeps
// the findings of the check before it, a rebuild replaces nothing (its run
// folder says "cancelled"). A rebuild whose new table already stands in the
// table's place goes on to its end whatever the answer. A long phase reports
// at least every few hundred milliseconds, its percentage unchanged if need
// be, so the answer is asked for often. Reports come on the operation's
// calling thread only.
inline constexpr std::int32_t kCallbackProgress = 23;

struct ProgressInfo {
  std::uint16_t percentDone;  // 0..100
  char message[261];          // NUL-terminated, at most 260 bytes of text
  std::uint8_t phase;         // one of kPhase*
  std::uint8_t reserved[4];   // zero
};

static_assert(sizeof(ProgressInfo) == 268);
static_assert(offsetof(ProgressInfo, percentDone) == 0);
static_assert(offsetof(ProgressInfo, message) == 2);
static_assert(offsetof(ProgressInfo, phase) == 263);
static_assert(offsetof(ProgressInfo, reserved) == 264);

inline constexpr std::uint8_t kPhaseHeader = 0;
inline constexpr std::uint8_t kPhaseIndexes = 1;
inline constexpr std::uint8_t kPhaseData = 2;
inline constexpr std::uint8_t kPhaseRebuild = 8;
// The operation waits for a table another process holds: percentDone is the
// whole seconds waited (at most 100), the message names the process, e.g.
// "Waiting for process 1234 (tambril), which holds the table". A nonzero
// answer gives the wait up (kCancelled); otherwise the wait ends when the
// table is let go, or as kTableLocked after the lock wait.
inline constexpr std::uint8_t kPhaseWaiting = 9;

// Registers `routine` for callbacks of `type`, replacing an earlier
// registration of that type. `cursor` 0 means the session as a whole; a
// nonzero cursor must be open (else kInvalidCursor) and closing it drops the
// registration. Reports are copied into `buffer` (up to `length` bytes)
// before `routine` is called; buffer may be null only if length is 0. A null
// `routine` removes the registration of `type` (fine if there is none).
// Needs an active session; ending it drops all registrations. The buffer
// must stay valid while registered.
Result RegisterCallback(std::uint32_t cursor, std::int32_t type, std::uint32_t clientData,
                        std::uint16_t length, void* buffer, CallbackRoutine routine);

// Engine side. If a routine is registered for `type`: copies
// min(size, registered length) bytes of `report` into the registered buffer,
// calls the routine and returns its result. Otherwise returns 0. The routine
// runs without engine locks held, so it may call engine functions.
std::int32_t DeliverCallback(std::int32_t type, const void* report, std::size_t size);

// Delivers a kCallbackProgress report. `percent` is clamped to 100 and
// `message` cut to 260 bytes. Returns the routine's answer (0 without one):
// nonzero asks the operation to stop.
std::int32_t ReportProgress(std::uint8_t phase, std::uint16_t percent, std::string_view message);

namespace engine {
// Both require engine::Lock() held.
void DropCallbacks();
void DropCursorCallbacks(std::uint32_t cursor);
}  // namespace engine

}  // namespace nex
