#include "tambril/identity.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tambril/error.h"
#include "tambril/file_io.h"

namespace tambril {
namespace {

// The user this thread's outermost ActingAs took; kNone when none.
constexpr uid_t kNone = static_cast<uid_t>(-1);
thread_local uid_t tActing = kNone;
thread_local int tDepth = 0;

// The group for work as `uid` when the system knows no such user: the
// group of the file that made it the acting user, unless that is root's.
constexpr gid_t kOverflowGroup = 65534;

uid_t CurrentFsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t CurrentFsgid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

// Sets this thread's fsuid and fsgid and checks that they took.
bool SetFs(uid_t uid, gid_t gid) {
  ::setfsgid(gid);
  ::setfsuid(uid);
  return CurrentFsuid() == uid && CurrentFsgid() == gid;
}

// The user's groups as the system lists them; just `gid` when it does not.
std::vector<gid_t> GroupsOf(uid_t uid, gid_t* gid) {
  std::vector<char> buffer(16384);
  struct passwd pw, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return {*gid};
  *gid = pw.pw_gid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  for (int attempt = 0; attempt < 4; ++attempt) {
    int n = count;
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      return groups;
    }
    if (n <= count || n > 65536) break;
    count = n;
    groups.resize(static_cast<std::size_t>(count));
  }
  return {pw.pw_gid};
}

}  // namespace

uid_t ActingUserFor(const std::string& table, gid_t* group) {
  struct stat st;
  std::vector<std::pair<uid_t, gid_t>> owners;
  auto add = [&](const std::string& path, bool follow) {
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) owners.emplace_back(st.st_uid, st.st_gid);
  };
  if (::lstat(table.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) owners.emplace_back(st.st_uid, st.st_gid);
  const std::string resolved = ResolvedTable(table);
  add(resolved, true);
  add(DirectoryOf(resolved), true);
  if (resolved != table) add(DirectoryOf(table), true);
  for (const auto& [uid, gid] : owners)
    if (uid != 0) {
      if (group) *group = gid != 0 ? gid : kOverflowGroup;
      return uid;
    }
  return 0;
}

ActingAs::ActingAs(const std::string& table) {
  if (tDepth++ > 0) return;
  if (::geteuid() != 0) return;
  gid_t gid = kOverflowGroup;
  const uid_t uid = ActingUserFor(table, &gid);
  if (uid == 0) return;
  std::vector<gid_t> groups = GroupsOf(uid, &gid);
  // The kernel makes the process undumpable while it works as another user
  // (no one may trace it then); it is given back what it had afterwards.
  dumpable_ = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  const int saved = ::getgroups(0, nullptr);
  groups_.resize(saved > 0 ? static_cast<std::size_t>(saved) : 0);
  if (saved < 0 || (saved > 0 && ::getgroups(saved, groups_.data()) != saved) ||
      ::setgroups(groups.size(), groups.data()) != 0 || !SetFs(uid, gid)) {
    const std::string why = std::strerror(errno);
    ::setgroups(groups_.size(), groups_.data());
    SetFs(::geteuid(), ::getegid());
    --tDepth;
    throw Error(ErrorKind::kAccess, table + ": cannot take the identity of its owner (user " + std::to_string(uid) +
                                        ") to work on it: " + why + "; nothing was done");
  }
  switched_ = true;
  tActing = uid;
}

ActingAs::~ActingAs() {
  --tDepth;
  if (!switched_) return;
  SetFs(::geteuid(), ::getegid());
  ::setgroups(groups_.size(), groups_.data());
  tActing = kNone;
  if (dumpable_ > 0) ::prctl(PR_SET_DUMPABLE, dumpable_, 0, 0, 0);
}

uid_t FileUser() { return tActing != kNone ? tActing : ::geteuid(); }

FsIdentity CurrentFsIdentity() { return {CurrentFsuid(), CurrentFsgid(), true}; }

TakingFsIdentity::TakingFsIdentity(const FsIdentity& identity) {
  if (!identity.valid) return;
  before_ = CurrentFsIdentity();
  if (before_.uid == identity.uid && before_.gid == identity.gid) return;
  changed_ = true;
  // A pooled thread is the process's own (root where an identity was taken
  // at all), and root may take any: a failure here would be a kernel's
  // refusal this process cannot work on under.
  if (!SetFs(identity.uid, identity.gid)) std::abort();
  if (identity.uid != ::geteuid()) tActing = identity.uid;
}

TakingFsIdentity::~TakingFsIdentity() {
  if (!changed_) return;
  SetFs(before_.uid, before_.gid);
  tActing = kNone;
}

bool MayAccess(const std::string& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

}  // namespace tambril
