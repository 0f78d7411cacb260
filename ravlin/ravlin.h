/* libravlin: the table-utility library. It describes, verifies and rebuilds
 * Tambril tables. Seven functions with C linkage; every one returns a 16-bit
 * result, 0 for success and otherwise a Nex engine result code (nex/errors.h),
 * whose text nex::ErrorMessage gives. Strings are zero-terminated 8-bit text;
 * the table name is the table file's full path. Calls are made on one thread.
 *
 * A library session is opened by RvInit and ended by RvExit; it needs an
 * active engine session (nex::SessionStart) for its whole life, and every
 * other call takes its handle by value. */
#ifndef RAVLIN_RAVLIN_H
#define RAVLIN_RAVLIN_H

#include <stdint.h>

#include "ravlin/export.h"

#ifdef __cplusplus
extern "C" {
#endif


typedef uint16_t RvResult;
typedef uint16_t RvSession;

/* Opens a library session and writes its handle (never 0). */
RAVLIN_API RvResult RvInit(RvSession* session);
/* Ends a session; an unknown handle is refused. */
RAVLIN_API RvResult RvExit(RvSession session);

/* Fills the 427-byte table-properties record for a table. */
RAVLIN_API RvResult RvFillCURProps(RvSession session, const char* tableName, void* curProps);

/* Verifies a table and writes its error level (0..4) through errorLevel. The
 * two reserved arguments must be 0. */
RAVLIN_API RvResult RvVerifyTable(RvSession session, const char* tableName, const char* driverType,
                                  const char* errorTableName, uint32_t reserved1, uint32_t reserved2,
                                  int32_t* errorLevel);

/* Writes the element counts of the seven arrays of a structure descriptor. */
RAVLIN_API RvResult RvGetCRTblDescCount(RvSession session, const char* tableName, uint16_t* fields,
                                        uint16_t* indexes, uint16_t* auxPasswords, uint16_t* validityChecks,
                                        uint16_t* references, uint16_t* optionalFields, uint16_t* optionalData);

/* Fills the arrays of a structure descriptor (ravlin/descriptor.h) from a table.
 * The descriptor is this build's layout (710 bytes with 8-byte addresses, 682
 * with 4-byte ones), all of whose bytes are read; it states neither its size
 * nor its layout. The session must first have asked RvGetCRTblDescCount for
 * the same table name: array 7's room is the count given then. Before any
 * array is written, the descriptor is refused (kInvalidParameter, nothing
 * written) when its gap bytes are not zero, a count is over the format's
 * limit or below what the table needs, an array with room has no address, or
 * the arrays' address ranges wrap around or overlap one another or the
 * descriptor: what a descriptor laid out for another address width gives. */
RAVLIN_API RvResult RvFillCRTblDesc(RvSession session, void* descriptor, const char* tableName, uint32_t reserved);

/* Rebuilds a table to the structure in a filled descriptor. */
RAVLIN_API RvResult RvRebuildTable(RvSession session, const char* tableName, const char* driverType,
                                   const char* backupName, const char* keyViolationName, const char* problemName,
                                   void* descriptor);

#ifdef __cplusplus
}
#endif

#endif /* RAVLIN_RAVLIN_H */
