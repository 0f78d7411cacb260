// What a replacement of a table writes to, and the identity it takes
// (replacement.h).
#include "tambril/replacement.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "tambril/error.h"
#include "tambril/identity.h"
#include "tambril/io_calls.h"
#include "tambril/names.h"

namespace tambril {

using io::detail::ErrnoText;

namespace {

// 0666 less the process's umask, read without changing it (umask() would
// change it for every thread while it looks); 0644 where the system does not
// tell.
mode_t DefaultMode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) {
      const unsigned long mask = std::strtoul(line.c_str() + 6, nullptr, 8);
      return static_cast<mode_t>(0666 & ~mask);
    }
  return 0644;
}

}  // namespace

std::string ResolvedTable(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;  // a dangling link: nothing stands behind it
  std::string target = real;
  std::free(real);
  return target;
}

std::string PrepareReplacement(const std::string& path) {
  const std::string target = ResolvedTable(path);
  if (UnderRepairFolder(target))
    throw Error(ErrorKind::kAccess, target + ": lies inside a repair folder: it is a backup or side table of an "
                                             "earlier run, kept as it is; copy it elsewhere to work on it");
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return target;
  if (!S_ISREG(st.st_mode)) return target;
  if (!MayAccess(target, W_OK) && errno != ENOENT)
    throw Error(ErrorKind::kAccess, target + ": the table file is read-only (" + ErrnoText() +
                                        "); it is not replaced. Make it writable first if it should change");
  if (st.st_nlink > 1) {
    // Its own backups (in the run folders of its repair folder) are names
    // the table may have; any other name is someone else's.
    nlink_t own = 1;
    const std::string folder = RepairFolderPath(target);
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* run = ::readdir(d)) {
        if (run->d_name[0] == '.') continue;
        const std::string runPath = folder + "/" + run->d_name;
        DIR* r = ::opendir(runPath.c_str());
        if (!r) continue;
        while (const dirent* e = ::readdir(r)) {
          struct stat other;
          if (::lstat((runPath + "/" + e->d_name).c_str(), &other) == 0 && S_ISREG(other.st_mode) &&
              other.st_dev == st.st_dev && other.st_ino == st.st_ino)
            ++own;
        }
        ::closedir(r);
      }
      ::closedir(d);
    }
    if (st.st_nlink > own)
      throw Error(ErrorKind::kAccess, target + ": the table file has " + std::to_string(st.st_nlink - own) +
                                          " other name(s) (hard links); replacing it would leave them on the old "
                                          "version, so it is not replaced. Copy it to a file of its own first");
  }
  return target;
}

void TakeIdentity(int fd, const struct ::stat& st) {
  ::fchmod(fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
  // Where permitted (the owner keeps a file; root keeps anyone's). A group
  // alone may be set by an owner who belongs to it.
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)!::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
}

void TakeIdentity(int fd, const std::string& like) {
  struct stat st;
  if (like.empty()) {
    ::fchmod(fd, DefaultMode());
    return;
  }
  // A symbolic link put at the name lends nothing: the owner alone may read
  // the new file then, since what it stands for is unknown.
  if (::lstat(like.c_str(), &st) == 0 && S_ISREG(st.st_mode)) TakeIdentity(fd, st);
  else ::fchmod(fd, DefaultMode() & 0600);
}

}  // namespace tambril
