// Result codes of the Nex engine and their user-visible texts.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

namespace tambril {
enum class ErrorKind;
}

namespace nex {

// Every engine operation returns a Result; 0 means success.
using Result = std::uint16_t;

// Numbers are part of the engine's interface: append new codes, never renumber.
enum ResultCode : Result {
  kOk = 0,
  kNoSession = 1,               // engine session not started
  kSessionActive = 2,           // engine session already started
  kConfigError = 3,             // configuration file refused
  kUnknownDatabase = 4,         // no alias with that name
  kInvalidCursor = 5,           // handle does not name an open cursor
  kEndOfList = 6,               // cursor has no further records
  kInvalidParameter = 7,        // null pointer or out-of-range argument
  kDirectoryUnreadable = 8,     // directory cannot be opened or read
  kNotATable = 9,               // file is not a Tambril table
  kIoError = 10,                // read, write or seek failed
  kTableCorrupt = 11,           // table structure is damaged
  kDuplicateKey = 12,           // key already present in a unique index
  kValidityCheckFailed = 13,    // record violates a validity check
  kOutOfMemory = 14,            // allocation failed
  kNotFound = 15,               // requested object does not exist
  kInvalidLibrarySession = 16,  // table-utility library session handle unknown
  kTooManyLibrarySessions = 17, // table-utility library session limit reached
  kFileExists = 18,             // target file already exists
  kAccessDenied = 19,           // permission denied by the operating system
  kWrongDatabaseType = 20,      // operation needs an alias of another TYPE
  kTableLocked = 21,            // another process is writing the table
  kCancelled = 22,              // the user gave the operation up (see kCallbackProgress)
};

// Fixed English text for `code`. Codes without a text yield
// "Unknown engine error <number>". The view refers to static storage.
std::string_view ErrorText(Result code);

// ErrorText(code), followed by ": <context>" when a failure with this code
// has recorded context (see Fail). Context persists until the next Fail with
// the same code or ClearErrorContext().
std::string ErrorMessage(Result code);

// ErrorMessage(code) for people: without the names of the library calls
// that recorded the context ("RvVerifyTable: ..."), and with the context
// alone where the code's own text would only say "Invalid parameter".
// Machine-read output (JSON) keeps ErrorMessage.
std::string PlainMessage(Result code);

// Records `context` as the detail of the most recent failure with `code`
// and returns `code`, so engine code can write `return Fail(kX, "...")`.
// Recording for kOk is ignored. Thread-safe.
Result Fail(Result code, std::string context);

// Forgets the recorded context of every code.
void ClearErrorContext();

// The result code for a failure of the file layer (tambril::Error) of `kind`:
// the one map from its kinds to engine results.
Result ResultOf(tambril::ErrorKind kind);

// Runs `body` (returning Result); an allocation failure inside it becomes
// kOutOfMemory with `operation` as context instead of an escaping exception.
// Engine entry points use this because callers may be C-style clients.
template <class Body>
Result GuardAllocation(std::string_view operation, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    try {
      return Fail(kOutOfMemory, std::string(operation));
    } catch (...) {
      return kOutOfMemory;
    }
  }
}

}  // namespace nex
