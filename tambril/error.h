// Errors of the format layer: a kind the caller can act on, and a message that
// names the file, block, record or field at fault.
#pragma once

#include <stdexcept>
#include <string>

namespace tambril {

enum class ErrorKind {
  kInvalidArgument,  // the caller's request is malformed (bad structure, bad value)
  kCorruption,       // the file breaks a rule of the format
  kIo,               // the operating system refused a read or write
  kNotATable,        // the file holds no Tambril header at all
  kUnsupported,      // a newer table level than this code reads
  kDuplicateKey,     // a primary or unique key is already taken
  kValidity,         // a record fails a validity check of its table
  kNotFound,
  kExists,           // the target file exists and may not be replaced
  kLocked,           // another process holds the table's lock
  kAccess,           // the file may not be changed by this user or in this way
  kCancelled,        // the user gave the operation up (a wait for a lock, or the work itself)
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

}  // namespace tambril
