// Where a file a user names for output goes (output_place.h).
#include "tambril/output_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include "tambril/error.h"
#include "tambril/identity.h"
#include "tambril/names.h"

namespace tambril {
namespace {

constexpr int kMostLinks = 40;  // as the kernel's own limit on a path's links

[[noreturn]] void Refuse(const std::string& what) { throw Error(ErrorKind::kAccess, what); }

std::deque<std::string> Parts(const std::string& path) {
  std::deque<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

bool Trusted(uid_t uid) { return uid == 0 || uid == FileUser(); }

// A link in `dir` may be followed when no one but the user at work and
// root can have put it there or can change it: the folder is theirs and no
// one else may write it, or it is sticky (only a name's owner may replace
// it) and both the folder and the link are theirs.
bool MayFollow(const struct stat& dir, const struct stat& link) {
  if (!Trusted(dir.st_uid)) return false;
  if (!(dir.st_mode & (S_IWGRP | S_IWOTH))) return true;
  return (dir.st_mode & S_ISVTX) && Trusted(link.st_uid);
}

}  // namespace

OutputPlace ResolveOutput(const std::string& path) {
  if (path.empty()) Refuse("an empty path names no file");
  if (path.back() == '/') Refuse(path + ": names a folder, not a file");
  auto start = [&](bool absolute) {
    return std::make_unique<Directory>(absolute ? std::string("/") : std::string("."));
  };
  std::unique_ptr<Directory> dir = start(path[0] == '/');
  std::string where = path[0] == '/' ? "" : ".";
  std::deque<std::string> parts = Parts(path);
  int links = 0;
  while (!parts.empty()) {
    const std::string part = parts.front();
    parts.pop_front();
    if (part == ".") continue;
    const bool last = parts.empty();
    struct stat st;
    const bool exists = ::fstatat(dir->fd(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const std::string shown = where + "/" + part;
    if (exists && S_ISLNK(st.st_mode)) {
      struct stat folder;
      if (::fstat(dir->fd(), &folder) != 0 || !MayFollow(folder, st))
        Refuse(shown + ": is a symbolic link in a folder that others can write, or that belongs to another user; "
                       "it is not followed for a file this command writes (give the path it leads to)");
      if (++links > kMostLinks) Refuse(path + ": too many symbolic links on the way");
      char target[PATH_MAX + 1];
      const ssize_t n = ::readlinkat(dir->fd(), part.c_str(), target, PATH_MAX);
      if (n <= 0) Refuse(shown + ": cannot read the symbolic link: " + std::strerror(errno));
      const std::string to(target, static_cast<std::size_t>(n));
      if (last && to.back() == '/') Refuse(shown + ": leads to a folder, not a file");
      std::deque<std::string> more = Parts(to);
      parts.insert(parts.begin(), more.begin(), more.end());
      if (to[0] == '/') {
        dir = start(true);
        where = "";
      }
      continue;
    }
    if (last) {
      OutputPlace place;
      place.name = part;
      place.path = where == "." ? part : where + "/" + part;
      place.directory = std::move(dir);
      return place;
    }
    if (part == "..") {
      dir = std::make_unique<Directory>(*dir, "..");
      where += "/..";
      continue;
    }
    // A repair folder holds only what the runs wrote, by any route.
    if (IsRepairFolderName(part))
      Refuse(path + ": lies inside a repair folder (" + shown + "), which holds only what the repair runs wrote");
    dir = std::make_unique<Directory>(*dir, part);
    where = shown;
  }
  Refuse(path + ": names no file");
}

}  // namespace tambril
