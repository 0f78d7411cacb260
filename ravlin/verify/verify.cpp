// RvVerifyTable and CheckTableFile: the verifier (verifier.h) run on a table
// under its read lock, and the findings written to the table's repair
// folder, or to the per-user state folder where that cannot be written.
//
// Levels written through errorLevel:
//   0 no problem found
//   1 problems found, and the check ran to the end
//   2 the check could not run to the end (the file is cut short)
//   3 no header copy can be read, but data blocks remain
//   4 no table this library can rebuild (no header and no data, or a newer
//     table level)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravlin/api/operations.h"
#include "ravlin/api/progress.h"
#include "ravlin/api/table_access.h"
#include "ravlin/repair/folder.h"
#include "ravlin/repair_api.h"
#include "ravlin/verify/findings.h"
#include "ravlin/verify/verifier.h"
#include "ravlin/table_names.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/identity.h"

namespace ravlin {

using namespace tambril;
using verify::Verifier;

bool CheckTableFile(const InputFile& file, const TableHeader& header, ProblemLog& log,
                    std::vector<std::uint8_t>* owners, bool beside) {
  Verifier verifier(file, header, log);
  const bool complete = verifier.run(beside);
  if (owners) *owners = verifier.takeOwners();
  return complete;
}

nex::Result VerifyTable(const char* tableName, const char* driverType, const char* errorTableName,
                        std::int32_t* errorLevel) {
  VerifyReport report;
  const nex::Result r = VerifyTableWith(tableName, driverType, errorTableName, &report);
  if (r == nex::kOk) *errorLevel = report.level;
  return r;
}

nex::Result VerifyTableWith(const char* tableName, const char* driverType, const char* errorTableName,
                            VerifyReport* report) {
  if (!tableName || !driverType || !errorTableName)
    return nex::Fail(nex::kInvalidParameter, "RvVerifyTable: a null argument");
  VerifyReport local;
  VerifyReport& out = report ? *report : local;
  out = VerifyReport{};
  const std::string path(tableName);
  // The findings are written once the check is done: one cancelled before
  // leaves those of the check before it.
  Operation operation({}, path + ": the check was cancelled; the findings of the check before it were kept");
  // Root checking a user's table works as that user (the folders and the
  // findings it makes are the user's, and a link leads only where the user
  // may go).
  std::optional<tambril::ActingAs> as;
  try {
    as.emplace(path);
  } catch (const Error& e) {
    return nex::Fail(nex::kAccessDenied, std::string("RvVerifyTable: ") + e.what());
  }
  if (!names::IsDriverType(driverType))
    return nex::Fail(nex::kInvalidParameter, std::string("RvVerifyTable: driver type \"") + driverType + "\" is not TAMBRIL");
  const std::string name(errorTableName);
  if (name.empty() || name.size() > 255 || name.find('/') != std::string::npos || name == "." || name == ".." ||
      name[0] == '.')
    return nex::Fail(nex::kInvalidParameter, "RvVerifyTable: \"" + name + "\" is not a plain file name");
  if (tambril::UnderRepairFolder(path))
    return nex::Fail(nex::kInvalidParameter, "RvVerifyTable: " + path +
                                                 ": lies inside a repair folder: it is a backup or side table of an "
                                                 "earlier run, kept as it is; copy it elsewhere to check it");
  // Held while the file is read: a writer waits for the check to end, and
  // the file opened is the one locked (not one a writer replaced meanwhile).
  std::unique_ptr<tambril::TableLock> lock;
  if (nex::Result r = LockToRead(path, "RvVerifyTable", lock)) return r;
  std::unique_ptr<InputFile> file;
  if (nex::Result r = OpenFile(path, "RvVerifyTable", file)) return r;
  ProblemLog log;
  std::int32_t level = 0;
  try {
    level = CheckTable(*file, log).level;
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::kCancelled) throw;
    return nex::Fail(nex::kCancelled, std::string("RvVerifyTable: ") + e.what());
  }
  file.reset();
  lock.reset();
  // The findings go to the table's repair folder; where the table's directory
  // cannot be written (read-only media, a share without write access), to
  // the per-user state folder, so a check never needs write access.
  // A symlinked table's findings go beside its target, with its runs.
  const std::string resolved = tambril::ResolvedTable(path);
  std::string folder = RepairFolderOf(resolved);
  bool inState = false;
  const mode_t mode = static_cast<mode_t>(repair::FolderMode(path));
  std::unique_ptr<tambril::Directory> opened;
  std::string foreign;
  // 0 when `dir` is a folder that can be written (made when missing, and
  // opened as `opened`, never through a symbolic link), else the errno that
  // says why not; EXDEV for a folder someone else made (`foreign` says whose).
  auto writable = [&](const std::string& dir) -> int {
    try {
      tambril::Directory parent(DirectoryOf(dir));
      const std::string entry = BaseName(dir);
      for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st;
        if (::fstatat(parent.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (!S_ISDIR(st.st_mode)) return ENOTDIR;
          opened = std::make_unique<tambril::Directory>(parent, entry);
          foreign = repair::ForeignFolder(*opened, resolved);
          if (!foreign.empty()) return EXDEV;
          return ::faccessat(opened->fd(), ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
        }
        int made = 0;
        try {
          if (tambril::MakeDirectory(parent, entry, mode, &made)) {
            opened = std::make_unique<tambril::Directory>(parent, entry);
            return 0;
          }
        } catch (const Error&) {
          return made ? made : EIO;
        }
        // Another process (a rebuild, a verify) made it meanwhile: look again.
      }
      return EEXIST;
    } catch (const Error&) {
      return errno ? errno : EIO;
    }
  };
  if (const int why = writable(folder)) {
    if (why == EXDEV) return nex::Fail(nex::kAccessDenied, "RvVerifyTable: cannot write the error table: " + foreign);
    if (why != EACCES && why != EPERM && why != EROFS)
      return nex::Fail(why == ENOTDIR ? nex::kInvalidParameter : nex::kIoError,
                       "RvVerifyTable: cannot write the error table: " + folder +
                           (why == ENOTDIR ? std::string(" stands where the table's repair folder belongs, and is not a folder")
                                           : ": " + std::string(std::strerror(why))));
    const std::string state = repair::StateFolderFor(path);
    // The folders on its way, as a program makes its own state folders (what
    // cannot be made shows as the state folder not being writable below).
    try {
      if (!state.empty()) (void)tambril::MakeDirectories(DirectoryOf(state), 0777);
    } catch (const Error&) {
    }
    const int stateWhy = state.empty() ? ENOENT : writable(state);
    if (stateWhy == EXDEV) return nex::Fail(nex::kAccessDenied, "RvVerifyTable: cannot write the error table: " + foreign);
    if (stateWhy != 0)
      return nex::Fail(nex::kAccessDenied, "RvVerifyTable: cannot write the error table: neither " + folder +
                                               " nor the per-user state folder" +
                                               (state.empty() ? std::string() : " " + state) + " can be written (" +
                                               std::strerror(why) + ")");
    folder = state;
    inState = true;
  }
  const std::string errorTable = folder + "/" + name;
  try {
    // Findings are no more readable than the table they are about.
    log.write(errorTable, opened.get(), resolved);
  } catch (const Error& e) {
    return nex::Fail(e.kind() == ErrorKind::kIo ? nex::kIoError : nex::kInvalidParameter,
                     std::string("RvVerifyTable: cannot write the error table: ") + e.what());
  }
  out.level = level;
  out.errorTable = errorTable;
  out.inStateFolder = inState;
  out.problemCount = log.count();
  out.rows = log.takeTableRows();
  return nex::kOk;
}

}  // namespace ravlin
