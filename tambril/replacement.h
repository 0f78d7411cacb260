// What a file that replaces a table, or stands beside it, may replace and
// which identity it takes: the path a replacement is written to (a symlinked
// table is replaced at its target), the checks that refuse a replacement
// that would lose someone's work or rights, and the mode, owner and group a
// new file is given, never wider than those of the file it stands for.
#pragma once

#include <string>

struct stat;

namespace tambril {

// The path itself, or the target of a symlink at it (resolved whole).
std::string ResolvedTable(const std::string& path);

// A table about to be replaced by a new file (import, rebuild, restore):
// the path to write (a symlinked table is replaced at its target, and the
// link stays a link), checked first. Throws Error(kAccess) when the user
// could not write the file itself (a read-only table is not replaced just
// because its folder is writable), or when the file has other names (hard
// links) than the table and its own backups in its repair folder: replacing
// it would leave those names on the old version; and a file inside a repair
// folder (UnderRepairFolder). A missing file passes.
std::string PrepareReplacement(const std::string& path);

// Gives a new file (open as `fd`) the identity of the file it replaces or
// stands beside (`like`: its mode, and its owner and group where this
// process may set them); without one, 0666 less the umask. Never wider than
// `like`.
void TakeIdentity(int fd, const std::string& like);
// The same from the status of the file already looked at.
void TakeIdentity(int fd, const struct ::stat& like);

}  // namespace tambril
