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
  std::unique_ptr<tambril::MappedFile> file;
  tambril::FoundHeader found;
};

// Maps the file and reads its header from the first sound copy. Fails with
// kNotFound (no such file), kAccessDenied, kIoError (not a regular file,
// unreadable) or kNotATable (no readable header copy).
nex::Result OpenHeader(const std::string& path, const char* function, std::optional<OpenedHeader>& out);

// Maps the file only.
nex::Result MapFile(const std::string& path, const char* function, std::unique_ptr<tambril::MappedFile>& out);

}  // namespace ravlin
