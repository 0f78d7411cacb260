#include "ravlin/api/table_access.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <optional>

#include "ravlin/api/progress.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/identity.h"

namespace ravlin {

nex::Result OpenFile(const std::string& path, const char* function, std::unique_ptr<tambril::InputFile>& out) {
  const std::string where = std::string(function) + ": " + path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return nex::Fail(nex::kNotFound, where + ": no such file");
    if (e == EACCES) return nex::Fail(nex::kAccessDenied, where + ": " + std::strerror(e));
    return nex::Fail(nex::kIoError, where + ": " + std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) return nex::Fail(nex::kIoError, where + ": not a regular file");
  try {
    out = std::make_unique<tambril::InputFile>(path);
  } catch (const tambril::Error& e) {
    return nex::Fail(errno == EACCES ? nex::kAccessDenied : nex::kIoError, std::string(function) + ": " + e.what());
  }
  return nex::kOk;
}

nex::Result LockToRead(const std::string& path, const char* function, std::unique_ptr<tambril::TableLock>& out) {
  // A wait outside an operation (the figures, the descriptor, a block map)
  // is reported, and can be given up, as one inside it is.
  std::optional<Operation> own;
  if (!Operation::Current()) own.emplace();
  try {
    out = std::make_unique<tambril::TableLock>(path, tambril::LockMode::kShared);
  } catch (const tambril::Error& e) {
    const bool refused = e.kind() == tambril::ErrorKind::kIo && errno == EACCES;
    const nex::Result code = refused ? nex::Result{nex::kAccessDenied} : nex::ResultOf(e.kind());
    return nex::Fail(code, std::string(function) + ": " + e.what());
  }
  return nex::kOk;
}

nex::Result OpenHeader(const std::string& path, const char* function, std::optional<OpenedHeader>& out) {
  OpenedHeader opened;
  // Root reading a user's table opens it as that user.
  std::optional<tambril::ActingAs> as;
  try {
    as.emplace(path);
  } catch (const tambril::Error& e) {
    return nex::Fail(nex::kAccessDenied, std::string(function) + ": " + e.what());
  }
  // Locked first, so the file opened is the one locked (not one a writer
  // replaced meanwhile).
  std::unique_ptr<tambril::TableLock> lock;
  if (nex::Result r = LockToRead(path, function, lock)) return r;
  if (nex::Result r = OpenFile(path, function, opened.file)) return r;
  std::vector<std::string> problems;
  auto found = tambril::FindHeader(*opened.file, &problems);
  if (!found && opened.file->changed())
    return nex::Fail(nex::kIoError, std::string(function) + ": " + path +
                                        ": part of the file could not be read (another program cut it short, or the "
                                        "device failed)");
  if (!found)
    return nex::Fail(nex::kNotATable, std::string(function) + ": " + path + ": not a readable table (" +
                                          (problems.empty() ? std::string("no header") : problems.front()) + ")");
  // A sound copy passed its checksums, so it was read whole; the callers
  // need no more of the file than the header.
  opened.found = std::move(*found);
  out = std::move(opened);
  return nex::kOk;
}

}  // namespace ravlin
