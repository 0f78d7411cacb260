/*
 * Maps engine result codes to fixed English texts and keeps the detail of the latest failure for
 * each code, so that messages can carry it. ErrorText searches a constant table and falls back to
 * an "Unknown engine error N" string, built once per code. ErrorMessage adds the context that Fail
 * recorded, and PlainMessage strips library call names from that message for people. The
 * unknown-text store and the context store are each a function-local static behind their own
 * mutex.
 */
#include "nex/errors.h"

#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include "tambril/error.h"

namespace nex {
namespace {

struct TextEntry {
  Result code;
  std::string_view text;
};

// ErrorText searches this table in order, so if a code appears twice only its first text is used.
constexpr TextEntry kTexts[] = {
    {kOk, "Success"},
    {kNoSession, "Engine session not started"},
    {kSessionActive, "Engine session already active"},
    {kConfigError, "Engine configuration error"},
    {kUnknownDatabase, "Unknown database"},
    {kInvalidCursor, "Invalid cursor handle"},
    {kEndOfList, "End of list"},
    {kInvalidParameter, "Invalid parameter"},
    {kDirectoryUnreadable, "Directory cannot be read"},
    {kNotATable, "File is not a table"},
    {kIoError, "Input/output error"},
    {kTableCorrupt, "Table is corrupt"},
    {kDuplicateKey, "Duplicate key"},
    {kValidityCheckFailed, "Validity check failed"},
    {kOutOfMemory, "Out of memory"},
    {kNotFound, "Not found"},
    {kInvalidLibrarySession, "Invalid table utility session handle"},
    {kTooManyLibrarySessions, "Too many table utility sessions"},
    {kFileExists, "File already exists"},
    {kAccessDenied, "Access denied"},
    {kWrongDatabaseType, "Database is not of type STANDARD"},
    {kTableLocked, "Table is in use by another process"},
    {kCancelled, "The operation was cancelled"},
};

// Room for "Unknown engine error 65535" per code, built once so that
// ErrorText can hand out views without allocating per call.
struct UnknownTexts {
  std::mutex mutex;
  std::map<Result, std::string> texts;
};

UnknownTexts& Unknown() {
  // A function-local static is built on first use with thread-safe initialisation, so no lookup
  // can run before the map exists.
  static UnknownTexts unknown;
  return unknown;
}

struct ContextStore {
  std::mutex mutex;
  std::map<Result, std::string> contexts;
};

// Fail, ErrorMessage and ClearErrorContext share this store, which is keyed by code only, so a
// later Fail with the same code from any thread replaces the earlier context.
ContextStore& Contexts() {
  static ContextStore store;
  return store;
}

}  // namespace

std::string_view ErrorText(Result code) {
  for (const TextEntry& entry : kTexts) {
    if (entry.code == code) return entry.text;
  }
  UnknownTexts& unknown = Unknown();
  std::lock_guard lock(unknown.mutex);
  // try_emplace adds an empty string only for a code it has not seen, so each text is built once;
  // for example, 99 yields "Unknown engine error 99".
  auto [it, inserted] = unknown.texts.try_emplace(code);
  if (inserted) it->second = "Unknown engine error " + std::to_string(code);
  // std::map nodes are stable, so the view stays valid for the process.
  return it->second;
}

std::string ErrorMessage(Result code) {
  std::string message(ErrorText(code));
  ContextStore& store = Contexts();
  std::lock_guard lock(store.mutex);
  auto it = store.contexts.find(code);
  // An empty recorded context counts as none, so no ": " is added.
  if (it != store.contexts.end() && !it->second.empty()) {
    message += ": ";
    message += it->second;
  }
  return message;
}

std::string PlainMessage(Result code) {
  std::string message = ErrorMessage(code);
  // A call's name is "Rv" and a capital, then letters, then ": " or " ".
  std::string plain;
  for (std::size_t i = 0; i < message.size();) {
    // Requiring a word start keeps "Rv" inside a longer word, as in "XRvFoo", from being taken as
    // a call name.
    const bool wordStart = i == 0 || !std::isalnum(static_cast<unsigned char>(message[i - 1]));
    if (wordStart && message.compare(i, 2, "Rv") == 0 && i + 2 < message.size() &&
        std::isupper(static_cast<unsigned char>(message[i + 2]))) {
      std::size_t end = i + 2;
      while (end < message.size() && std::isalpha(static_cast<unsigned char>(message[end]))) ++end;
      // Example: "Table is corrupt: RvVerifyTable: bad header" skips "RvVerifyTable: " and becomes
      // "Table is corrupt: bad header".
      if (message.compare(end, 2, ": ") == 0) {
        i = end + 2;
        continue;
      }
      // If the name is followed by neither ": " nor a space, the loop falls through and copies the
      // characters one by one.
      if (end < message.size() && message[end] == ' ') {
        i = end + 1;
        continue;
      }
    }
    plain += message[i++];
  }
  const std::string invalid = std::string(ErrorText(kInvalidParameter)) + ": ";
  // The prefix is removed only when it is followed by ": ", that is, only when there is context;
  // for example, "Invalid parameter: ListTables: pattern is null" becomes "ListTables: pattern is
  // null".
  if (code == kInvalidParameter && plain.compare(0, invalid.size(), invalid) == 0) plain.erase(0, invalid.size());
  return plain;
}

Result Fail(Result code, std::string context) {
  // Fail never stores context under kOk.
  if (code == kOk) return code;
  ContextStore& store = Contexts();
  std::lock_guard lock(store.mutex);
  // operator[] overwrites any context already recorded for this code.
  store.contexts[code] = std::move(context);
  return code;
}

Result ResultOf(tambril::ErrorKind kind) {
  using tambril::ErrorKind;
  switch (kind) {
    case ErrorKind::kInvalidArgument: return kInvalidParameter;
    case ErrorKind::kCorruption: return kTableCorrupt;
    case ErrorKind::kIo: return kIoError;
    case ErrorKind::kNotATable: return kNotATable;
    // An unsupported file format is reported the same way as a file that is not a table.
    case ErrorKind::kUnsupported: return kNotATable;
    case ErrorKind::kDuplicateKey: return kDuplicateKey;
    case ErrorKind::kValidity: return kValidityCheckFailed;
    case ErrorKind::kNotFound: return kNotFound;
    case ErrorKind::kExists: return kFileExists;
    case ErrorKind::kLocked: return kTableLocked;
    case ErrorKind::kAccess: return kAccessDenied;
    case ErrorKind::kCancelled: return kCancelled;
  }
  // A kind value outside the listed cases is reported as kIoError.
  return kIoError;
}

void ClearErrorContext() {
  ContextStore& store = Contexts();
  std::lock_guard lock(store.mutex);
  store.contexts.clear();
}

}  // namespace nex
