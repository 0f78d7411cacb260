/*
 * Maps a file and finds its table header, turning each failure into a result that names the
 * calling function and the path. OpenHeader maps through MapFile, then runs FindHeader over the
 * mapped bytes.
 */
#include "ravlin/table_access.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tambril/error.h"

namespace ravlin {

nex::Result MapFile(const std::string& path, const char* function, std::unique_ptr<tambril::MappedFile>& out) {
  const std::string where = std::string(function) + ": " + path;
  struct stat st;
  // Stat comes first, so a missing, forbidden or non-regular path gets its own code before mapping
  // is tried.
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, before strerror and string building can touch errno.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return nex::Fail(nex::kNotFound, where + ": no such file");
    if (e == EACCES) return nex::Fail(nex::kAccessDenied, where + ": " + std::strerror(e));
    return nex::Fail(nex::kIoError, where + ": " + std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) return nex::Fail(nex::kIoError, where + ": not a regular file");
  try {
    out = std::make_unique<tambril::MappedFile>(path);
  } catch (const tambril::Error& e) {
    // Relies on errno as the failed mapping left it: EACCES becomes access denied, anything else
    // an I/O error.
    return nex::Fail(errno == EACCES ? nex::kAccessDenied : nex::kIoError, std::string(function) + ": " + e.what());
  }
  return nex::kOk;
}

nex::Result OpenHeader(const std::string& path, const char* function, std::optional<OpenedHeader>& out) {
  OpenedHeader opened;
  if (nex::Result r = MapFile(path, function, opened.file)) return r;
  std::vector<std::string> problems;
  auto found = tambril::FindHeader(opened.file->data(), opened.file->size(), &problems);
  // Checked before not-a-table, since a header may be missing only because bytes were lost while
  // reading.
  if (!found && opened.file->changed())
    return nex::Fail(nex::kIoError, std::string(function) + ": " + path +
                                        ": part of the file could not be read (another program cut it short, or the "
                                        "device failed)");
  if (!found)
    return nex::Fail(nex::kNotATable, std::string(function) + ": " + path + ": not a readable table (" +
                                          (problems.empty() ? std::string("no header") : problems.front()) + ")");
  // A header found in a file that changed while read is refused too.
  if (opened.file->changed())
    return nex::Fail(nex::kIoError, std::string(function) + ": " + path +
                                        ": part of the file could not be read (another program cut it short, or the "
                                        "device failed)");
  opened.found = std::move(*found);
  // `out` is set only on success.
  out = std::move(opened);
  return nex::kOk;
}

}  // namespace ravlin
