// Opening a table file for the library's operations, with the engine result
// code and a message naming the file for each way it can fail.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "nex/errors.h"
#include "tambril/file_io.h"
#include "tambril/header.h"

namespace ravlin {

struct OpenedHeader {
  std::unique_ptr<tambril::InputFile> file;
  tambril::FoundHeader found;
};

// Opens the file and reads its header from the first sound copy, under a
// shared lock on the table (LockToRead) that is let go before it returns. Fails with
// kNotFound (no such file), kAccessDenied, kIoError (not a regular file,
// unreadable), kNotATable (no readable header copy), or as LockToRead does.
nex::Result OpenHeader(const std::string& path, const char* function, std::optional<OpenedHeader>& out);

// Opens the file only (no lock).
nex::Result OpenFile(const std::string& path, const char* function, std::unique_ptr<tambril::InputFile>& out);

// The shared lock every reader of a table holds while it reads (a missing
// file gives a lock that holds nothing; opening it then says so). Fails with
// kTableLocked when a writer keeps it longer than the lock wait. While it
// waits, the wait is reported (kPhaseWaiting) through the running Operation,
// or through the engine's routine outside one; kCancelled when the answer
// gives it up.
nex::Result LockToRead(const std::string& path, const char* function, std::unique_ptr<tambril::TableLock>& out);

}  // namespace ravlin
