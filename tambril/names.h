// The one home of the names the system gives files and folders beside a
// table, and of reading them back: a path's folder and file name, the
// temporary name a new version of a file is written under, the repair folder
// beside a table and the run folders in it. Nothing here creates, changes or
// removes a file; the predicates about repair folders only look (they may
// resolve symbolic links on the way).
#pragma once

#include <cstdint>
#include <string>

namespace tambril {

// The folder part of `path` ("." for a bare name, "/" for one at the root)
// and its last name.
std::string DirectoryOf(const std::string& path);
std::string BaseName(const std::string& path);

// Temporary files: a new version of a file is written beside it as
// ".<stem>.XXXXXX.rvtmp" and renamed over it, so a run that is killed leaves
// a name the next writer of that file recognises and removes. The stem is
// the file's name, or, for a name too long to leave room (over 200 bytes),
// its first 200 bytes, "~" and a hash of the whole: every legal name can be
// written.
inline constexpr const char* kTemporarySuffix = ".rvtmp";
// The mkostemps template in `directory` for a new version of `name`.
std::string TemporaryTemplate(const std::string& directory, const std::string& name);
// True when `entry` (a name in the same directory) is a temporary file of `name`.
bool IsTemporaryOf(const std::string& entry, const std::string& name);

// The folder beside a table where the table-utility library keeps what it
// writes about it: "<path>.repair" (a file name too long for the suffix keeps
// its first 200 bytes, a dot and a hash of the whole).
std::string RepairFolderPath(const std::string& table);

// 16 hexadecimal digits of the XXH64 hash of `text`: what keeps a name that
// had to be shortened for the file system apart from others.
std::string NameHash(const std::string& text);

// True for a run folder's name, "20261213T065812Z" or, for a later run in
// the same second, with "-N" (N from 2); gives its time and N (1 without).
bool ParseRunName(const std::string& name, std::string* stamp, std::uint32_t* sequence);

// True for a repair folder's name: "<table>.repair".
bool IsRepairFolderName(const std::string& name);
// The one rule for what lies in a repair folder, the evidence of earlier
// runs: true when any folder on the way to `path` (as written, made
// absolute, or with "..", "." and symbolic links resolved, the file's own
// name included) is a repair folder (its name ends in ".repair"), however
// deep. Nothing there is ever written, made, or worked on as a table.
bool UnderRepairFolder(const std::string& path);

}  // namespace tambril
