// Engine-wide state shared by the engine's own modules: the session flag,
// the alias snapshot taken at session start, and the cursor table.
// Not part of the client interface.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "nex/config.h"
#include "nex/errors.h"

namespace nex {

// An open cursor. Handles (nonzero uint32) name cursors in the client
// interface; the engine owns the objects. Operations on one cursor run
// outside the engine lock, so a cursor guards its own state.
class Cursor {
 public:
  virtual ~Cursor() = default;

  // Copies the next record into `recordBuffer` (which the caller sized for
  // this cursor's records) and advances; kEndOfList after the last record.
  // `recordProps` is cursor-specific and may be null.
  virtual Result Next(std::uint32_t lockMode, void* recordBuffer, void* recordProps) = 0;
};

namespace engine {

// The lock over all engine state below and over the callback registry.
// Never hold it while calling client code or doing file I/O.
std::unique_lock<std::mutex> Lock();

// Everything below requires Lock() to be held by the caller.

bool SessionActive();

// Starts the session with `aliases`, or ends it (clearing aliases, cursors
// and callback registrations) when `active` is false.
void SetSession(bool active, std::vector<Alias> aliases);

const std::vector<Alias>& Aliases();

// The alias whose name equals `name` byte for byte, or null.
const Alias* FindAlias(std::string_view name);

// Stores `cursor` and returns its new nonzero handle, or 0 when all handles
// are in use.
std::uint32_t AddCursor(std::shared_ptr<Cursor> cursor);

// The cursor for `handle`, or null. Keep the shared_ptr while using the
// cursor after releasing the lock: a concurrent close only drops the table
// entry.
std::shared_ptr<Cursor> FindCursor(std::uint32_t handle);

// Removes `handle` from the table and drops callback registrations made on
// it; false if no such cursor.
bool RemoveCursor(std::uint32_t handle);

}  // namespace engine
}  // namespace nex
