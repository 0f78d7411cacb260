// Whose rights file work is done with. A privileged process (root) working
// on a table that another user owns or controls does every file-system call
// under that table's directory, its repair folder and any output path with
// that user's file-system identity (fsuid, fsgid and the user's groups), so
// the kernel refuses whatever that user could not do: a name the user swaps
// for a symbolic link or a hard link to a file only root may read or write
// leads nowhere. Only its own reporting (standard output, the window) is
// done as itself. An unprivileged process is always itself and is unchanged.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tambril {

// The user whose identity work on `table` takes when the process is
// privileged: the first of these that is not root: the owner of a symbolic
// link at `table` (its owner chose where it leads), the owner of the file
// it names, the owner of the directory that holds that file, the owner of
// the directory that holds the link. 0 when all are root's (or nothing is
// there): the work is then root's own.
uid_t ActingUserFor(const std::string& table, gid_t* group);

// Within its scope, this thread's file-system identity is that of
// ActingUserFor(table) when the process runs as root and the table is
// another user's; otherwise nothing changes. Nested scopes keep the
// identity the outermost one took. Threads started inside the scope
// inherit it (and ravlin's pooled threads take their starter's).
// Throws Error(kAccess) when the identity cannot be taken: no work is then
// done with more rights than the user's.
class ActingAs {
 public:
  explicit ActingAs(const std::string& table);
  ~ActingAs();
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

 private:
  bool switched_ = false;
  int dumpable_ = -1;
  std::vector<gid_t> groups_;
};

// The identity file checks compare with: the user file work is done as on
// this thread (the acting user within ActingAs, else the effective user).
uid_t FileUser();

// This thread's file-system identity, and a scope that takes a given one on
// another thread (for pooled worker threads that run a task for a caller).
struct FsIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  bool valid = false;
};
FsIdentity CurrentFsIdentity();
class TakingFsIdentity {
 public:
  explicit TakingFsIdentity(const FsIdentity& identity);
  ~TakingFsIdentity();
  TakingFsIdentity(const TakingFsIdentity&) = delete;
  TakingFsIdentity& operator=(const TakingFsIdentity&) = delete;

 private:
  FsIdentity before_;
  bool changed_ = false;
};

// access(2) with the identity file work is done as (the kernel's access()
// checks the real user, who stays root under ActingAs).
bool MayAccess(const std::string& path, int mode);

}  // namespace tambril
