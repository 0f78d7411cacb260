// The database (alias) list of the engine session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nex/errors.h"

namespace nex {

// One alias as the client sees it; a 357-byte record with fixed offsets.
// Text fields hold their bytes followed by NUL and zero padding, except that
// a 32-byte name, text or type fills its field and has no NUL.
struct DatabaseDesc {
  char name[32];           // alias name, bytes as configured
  char text[32];           // description: the alias's TYPE text (same as `type`)
  char physicalName[261];  // alias directory, NUL-terminated (at most 260 bytes)
  char type[32];           // alias TYPE, e.g. "STANDARD"
};

static_assert(sizeof(DatabaseDesc) == 357);
static_assert(offsetof(DatabaseDesc, name) == 0);
static_assert(offsetof(DatabaseDesc, text) == 32);
static_assert(offsetof(DatabaseDesc, physicalName) == 64);
static_assert(offsetof(DatabaseDesc, type) == 325);

// All operations need an active session (else kNoSession) and answer a null
// pointer argument with kInvalidParameter.

// Opens a cursor over the session's aliases in configuration order, as they
// are now. *cursor receives the handle (0 on failure).
Result OpenDatabaseList(std::uint32_t* cursor);

// Copies the cursor's next record into `recordBuffer` (357 bytes, a
// DatabaseDesc, for a database list cursor); kEndOfList after the last one.
// lockMode must be 0 for a database list; recordProps is ignored by it and
// may be null. Works on any cursor kind.
Result GetNextRecord(std::uint32_t cursor, std::uint32_t lockMode, void* recordBuffer,
                     void* recordProps);

// Closes any kind of cursor, drops callback registrations made on it, and
// sets *cursor to 0. kInvalidCursor if the handle names no open cursor.
Result CloseCursor(std::uint32_t* cursor);

// The alias whose name equals `name` byte for byte (NUL-terminated, so a
// 32-byte name must be passed with a terminator); kUnknownDatabase if none.
Result GetDatabaseDesc(const char* name, DatabaseDesc* desc);

}  // namespace nex
