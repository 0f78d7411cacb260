// Hostile inputs at the library's door: files that are no table, names that
// are not what they seem, paths at the length limit, and headers whose sealed
// counts promise far more than the file holds. Each gets a clear result (an
// error code or a verification level), and nothing on disk changes unless
// the call is one that legitimately writes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ravlin/repair_api.h"
#include "tambril/block.h"
#include "tambril/coding.h"
#include "tambril/value.h"
#include "tests/hostile/library_fixture.h"

// The largest single allocation made while `g_watch` is set, by anyone in the
// process (the libraries included): a header that declares billions of
// fields or records must not be believed before the file is checked.
namespace {
std::atomic<bool> g_watch{false};
std::atomic<std::size_t> g_largest{0};
void Note(std::size_t n) {
  if (!g_watch.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
  }
}
}  // namespace

// GCC cannot see that these replace the global pair together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  Note(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// The no-throw forms must come from the same pair, or the library's
// temporary buffers (std::stable_sort) are freed by the wrong allocator.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  Note(n);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace mendwell::testing {
namespace {

class Hostile : public LibraryFixture {};

// The backup of the newest run of a table; empty when there is none.
std::string NewestBackup(const fs::path& table) {
  std::vector<ravlin::RepairRun> runs;
  if (ravlin::ListRepairRuns(table.string(), runs) != nex::kOk || runs.empty()) return {};
  return runs.front().backup;
}

// Things at a table's path that are no table. The verification either
// refuses the call or reports the worst level, 4, in its error table, which
// is the only file it may add; every other call refuses and writes nothing.
TEST_F(Hostile, WhatIsNoTableIsRefusedOrGivenTheWorstLevelAndLeftAlone) {
  fs::create_directories(dir_ / "sound");
  MakeTable(dir_ / "sound" / "t.db");
  FilledDescriptor d;
  ASSERT_EQ(Describe(dir_ / "sound" / "t.db", d), 0);
  const struct Case {
    const char* name;
    void (*make)(const fs::path&);
  } cases[] = {
      {"empty file", [](const fs::path& p) { WriteFile(p, {}); }},
      {"directory named x.db", [](const fs::path& p) { fs::create_directories(p); }},
      {"one byte", [](const fs::path& p) { WriteFile(p, {0x54}); }},
      {"a block of zeros", [](const fs::path& p) { WriteFile(p, Bytes(1024, 0)); }},
      // Refused at once: opening it must not wait for a writer.
      {"FIFO named x.db", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = FreshDir("work");
    const fs::path x = work / "x.db";
    c.make(x);
    const auto before = Snapshot(work);
    std::int32_t level = 77;
    const RvResult verified = Verify(x, &level);
    if (verified == 0) {
      EXPECT_EQ(level, 4);
    } else {
      EXPECT_EQ(level, 77);
      EXPECT_FALSE(fs::exists(work / "x.db.repair"));
    }
    auto after = Snapshot(work);
    after.erase("x.db.repair");
    after.erase("x.db.repair/VERIFY.DB");
    EXPECT_EQ(after, before);

    const auto afterVerify = Snapshot(work);
    EXPECT_NE(Props(x), 0);
    EXPECT_NE(Counts(x), 0);
    EXPECT_NE(Rebuild(x, d), 0);
    EXPECT_EQ(Snapshot(work), afterVerify);
  }
}

// A file inside a repair folder (the findings of a verify, a run's backup)
// is evidence, kept as it is: handed over as the table, however the path is
// spelt, it is refused by verify, rebuild and restore, and nothing changes.
TEST_F(Hostile, AFileInsideARepairFolderIsRefusedAsTheTable) {
  const fs::path work = dir_ / "w";
  fs::create_directories(work / "sub");
  MakeTable(work / "t.db");
  std::int32_t level = -1;
  ASSERT_EQ(Verify(work / "t.db", &level), 0);
  FilledDescriptor d;
  ASSERT_EQ(Describe(work / "t.db", d), 0);
  ASSERT_EQ(Rebuild(work / "t.db", d), 0);
  std::vector<ravlin::RepairRun> runs;
  ASSERT_EQ(ravlin::ListRepairRuns((work / "t.db").string(), runs), nex::kOk);
  ASSERT_EQ(runs.size(), 1u);
  fs::create_directory_symlink(work / "t.db.repair", work / "elsewhere");
  const fs::path backup = fs::path(runs[0].folder) / "Backup.Db";
  for (const fs::path& spelling :
       {work / "t.db.repair" / "VERIFY.DB", work / "sub" / ".." / "t.db.repair" / "." / "VERIFY.DB",
        work / "elsewhere" / "VERIFY.DB", backup, work / "elsewhere" / runs[0].name / "Backup.Db"}) {
    SCOPED_TRACE(spelling.string());
    const auto before = Snapshot(work);
    level = 77;
    EXPECT_EQ(Verify(spelling, &level), nex::kInvalidParameter);
    EXPECT_EQ(level, 77);
    FilledDescriptor side;
    if (Describe(spelling, side) == 0) {
      EXPECT_EQ(Rebuild(spelling, side), nex::kInvalidParameter);
    }
    EXPECT_EQ(ravlin::RestoreRun(spelling.string(), "", nullptr), nex::kInvalidParameter);
    EXPECT_NE(nex::ErrorMessage(nex::kInvalidParameter).find("repair folder"), std::string::npos);
    try {
      nex::AppendRecords(spelling.string(), tambril::RecordSet(nex::Table(spelling.string()).layout().recordSize));
      ADD_FAILURE() << "an append replaced a file inside a repair folder";
    } catch (const nex::TableError& e) {
      EXPECT_EQ(e.code(), nex::kAccessDenied) << e.what();
      EXPECT_NE(std::string(e.what()).find("repair folder"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Snapshot(work), before);
  }
}

// Spaces and bytes outside ASCII (UTF-8 and not) are just bytes of a path.
TEST_F(Hostile, PathsWithSpacesAndNonAsciiBytesWork) {
  const fs::path work = dir_ / "a dir  with spaces" / "\xc3\xa5r \xff\xfe";
  fs::create_directories(work);
  const fs::path t = work / "t\xc3\xa4" "ble \x80 x.db";
  MakeTable(t);
  std::int32_t level = -1;
  ASSERT_EQ(Verify(t, &level), 0);
  EXPECT_EQ(level, 0);
  EXPECT_TRUE(fs::exists(fs::path(t.string() + ".repair") / "VERIFY.DB"));
  EXPECT_EQ(Props(t), 0);
  FilledDescriptor d;
  ASSERT_EQ(Describe(t, d), 0);
  EXPECT_EQ(Rebuild(t, d), 0);
  EXPECT_FALSE(NewestBackup(t).empty());
  EXPECT_EQ(Verify(t, &level), 0);
  EXPECT_EQ(level, 0);
}

// A directory under the scratch directory whose name makes `dir/<name>` the
// given number of bytes long, or an empty path when the file system's
// 255-byte name limit does not allow it.
fs::path PathOfLength(const fs::path& dir, const std::string& file, std::size_t total) {
  const std::size_t fixed = dir.string().size() + 1 + 1 + file.size();
  if (total < fixed + 1 || total - fixed > 255) return {};
  return dir / std::string(total - fixed, 'd') / file;
}

// 260 bytes is the longest table path the library takes (descriptors and
// property records hold 260 bytes and a zero): at 260 everything works, at 261
// the rebuild is refused before anything is written.
TEST_F(Hostile, TablePathsUpTo260BytesWorkAnd261AreRefusedByTheRebuild) {
  const fs::path t260 = PathOfLength(dir_, "t.db", 260);
  if (t260.empty()) GTEST_SKIP() << "scratch directory path too long for a 260-byte table path";
  ASSERT_EQ(t260.string().size(), 260u);
  fs::create_directories(t260.parent_path());
  MakeTable(t260);
  std::int32_t level = -1;
  ASSERT_EQ(Verify(t260, &level), 0);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(Props(t260), 0);
  FilledDescriptor d;
  ASSERT_EQ(Describe(t260, d), 0);
  EXPECT_EQ(Rebuild(t260, d), 0);
  EXPECT_FALSE(NewestBackup(t260).empty());

  const fs::path t261 = PathOfLength(dir_, "u.db", 261);
  ASSERT_EQ(t261.string().size(), 261u);
  fs::create_directories(t261.parent_path());
  MakeTable(t261);
  const auto before = Snapshot(dir_);
  EXPECT_NE(Rebuild(t261, d), 0);
  EXPECT_EQ(Snapshot(dir_), before);
}

// Sets a header field in both copies and re-seals the header blocks, so the
// lie gets past the checksums and only the header's own rules can catch it.
void LieInBothHeaders(Bytes& file, std::size_t offset, std::size_t width, std::uint64_t value) {
  constexpr std::size_t kBlock = 1024;
  const std::uint32_t h = tambril::GetU32(file.data() + tambril::kBlockHeaderSize + 24);
  for (std::size_t copy = 0; copy < 2; ++copy) {
    std::uint8_t* block = file.data() + copy * h * kBlock;
    std::uint8_t* at = block + tambril::kBlockHeaderSize + offset;
    for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    tambril::SealBlock(block, kBlock);
  }
}

// Enormous counts in a sealed header: a verification level (or a refusal),
// never an allocation sized by the lie, and the file left as it was.
TEST_F(Hostile, EnormousDeclaredCountsInASealedHeaderAreNotBelieved) {
  const fs::path sound = dir_ / "sound.db";
  MakeTable(sound);
  const Bytes original = ReadFile(sound);
  const struct Case {
    const char* what;
    std::size_t offset, width;
    std::uint64_t value;
  } cases[] = {
      {"field count", 46, 2, 0xFFFF},
      {"record size", 48, 2, 0xFFFF},
      {"record count", 32, 8, ~std::uint64_t{0}},
      {"record count 2^40", 32, 8, std::uint64_t{1} << 40},
      {"index count", 52, 2, 0xFFFF},
      {"check count", 54, 2, 0xFFFF},
      {"reference count", 56, 2, 0xFFFF},
      {"aux password count", 58, 2, 0xFFFF},
      {"header blocks per copy", 24, 4, 0xFFFFFFFF},
      {"block count", 28, 4, 0xFFFFFFFF},
      {"block count 2^28", 28, 4, std::uint64_t{1} << 28},
      {"data blocks", 68, 4, 0xFFFFFFFF},
      {"free blocks", 76, 4, 0xFFFFFFFF},
      {"blob length", 80, 4, 0xFFFFFFFF},
      {"slots per block", 84, 2, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path work = FreshDir("w");
    Bytes file = original;
    LieInBothHeaders(file, c.offset, c.width, c.value);
    const fs::path t = work / "t.db";
    WriteFile(t, file);
    g_largest = 0;
    g_watch = true;
    std::int32_t level = -1;
    const RvResult verified = Verify(t, &level);
    const RvResult props = Props(t);
    const RvResult counts = Counts(t);
    g_watch = false;
    EXPECT_GT(g_largest.load(), 0u) << "the allocation watch saw nothing";
    EXPECT_LT(g_largest.load(), std::size_t{64} << 20) << "largest single allocation";
    if (verified == 0) {
      EXPECT_GE(level, 1);
      EXPECT_LE(level, 4);
    } else {
      EXPECT_EQ(level, -1);
    }
    EXPECT_NE(props, 0);
    EXPECT_NE(counts, 0);
    EXPECT_EQ(ReadFile(t), file);
  }
}

// Runs `body` in a child process without the power to bypass file
// permissions: as the unprivileged user "nobody" when the tests run as root
// (as CI does), as the same user otherwise. Returns what `body` returned, or
// -1 when the child could not drop its privileges or did not end normally.
template <class Body>
int WithoutPrivileges(Body body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(pipeFds[0]);
    int out = -1;
    if (::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0))
      out = body();
    (void)!::write(pipeFds[1], &out, sizeof out);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  int result = -1;
  if (::read(pipeFds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) result = -1;
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? result : -1;
}

// A table that cannot be read, and a table in a directory that cannot be
// written (a read-only share, a mounted backup). The unreadable table is
// refused by every call. In the read-only directory, verify still checks
// the table and writes its findings to the per-user state folder; the
// rebuild is refused; nothing on disk beside the table changes.
TEST_F(Hostile, UnreadableTablesAndReadOnlyDirectoriesAreRefusedOrCheckedElsewhere) {
  fs::create_directories(dir_ / "sound");
  MakeTable(dir_ / "sound" / "t.db");
  FilledDescriptor d;
  ASSERT_EQ(Describe(dir_ / "sound" / "t.db", d), 0);
  const uid_t nobody = ::geteuid() == 0 ? 65534 : ::geteuid();
  const gid_t nogroup = ::geteuid() == 0 ? 65534 : ::getegid();

  struct Case {
    const char* name;
    fs::perms dirMode, fileMode;
    bool readable;  // the table can be read: verify and the header calls work
  } const cases[] = {
      {"unreadable table", fs::perms(0755), fs::perms(0), false},
      {"read-only directory", fs::perms(0555), fs::perms(0644), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = FreshDir("work");
    const fs::path state = FreshDir("state");
    const fs::path t = work / "t.db";
    MakeTable(t);
    const auto before = Snapshot(work);
    ASSERT_EQ(::chown(work.c_str(), nobody, nogroup), 0);
    ASSERT_EQ(::chown(t.c_str(), nobody, nogroup), 0);
    ASSERT_EQ(::chown(state.c_str(), nobody, nogroup), 0);
    fs::permissions(t, c.fileMode);
    fs::permissions(work, c.dirMode);

    // One bit per call that was refused, from the child.
    const int refused = WithoutPrivileges([&] {
      ::setenv("XDG_STATE_HOME", state.c_str(), 1);
      std::int32_t level = 77;
      // The premise: the child really cannot read the table, or cannot
      // create a file beside it.
      const int probe = c.readable ? ::open((work / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)
                                   : ::open(t.c_str(), O_RDONLY);
      int bits = probe < 0 ? 16 : 0;
      if (probe >= 0) ::close(probe);
      if (Verify(t, &level) != 0 && level == 77) bits |= 1;
      if (level == 0) bits |= 32;
      if (Props(t) != 0) bits |= 2;
      if (Counts(t) != 0) bits |= 4;
      if (Rebuild(t, d) != 0) bits |= 8;
      return bits;
    });
    fs::permissions(work, fs::perms(0755));
    ASSERT_GE(refused, 0) << "the unprivileged child failed";
    EXPECT_TRUE(refused & 16) << "the child was not denied access";
    EXPECT_EQ(bool(refused & 1), !c.readable) << "verification";
    EXPECT_EQ(bool(refused & 32), c.readable) << "the level of a sound table";
    EXPECT_EQ(bool(refused & 2), !c.readable) << "properties";
    EXPECT_EQ(bool(refused & 4), !c.readable) << "descriptor counts";
    EXPECT_TRUE(refused & 8) << "rebuild";
    fs::permissions(t, fs::perms(0644));
    EXPECT_EQ(Snapshot(work), before);
    // The findings of the check in the read-only directory, in the state
    // folder under a name that says which table they are about.
    std::vector<std::string> findings;
    if (fs::exists(state / "mendwell"))
      for (const auto& e : fs::recursive_directory_iterator(state / "mendwell"))
        if (e.path().filename() == "VERIFY.DB") findings.push_back(e.path().parent_path().filename().string());
    ASSERT_EQ(findings.size(), c.readable ? 1u : 0u);
    if (c.readable) {
      EXPECT_NE(findings[0].find("work%2Ft.db"), std::string::npos) << findings[0];
    }
  }
}

}  // namespace
}  // namespace mendwell::testing
