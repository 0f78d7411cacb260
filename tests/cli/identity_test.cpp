// A table replaced by import or rebuild keeps what makes it the user's file:
// its mode, its owner, its place behind a symlink; a table that is
// read-only for the user, or has other names (hard links), is not replaced.
#include <sys/stat.h>
#include <unistd.h>

#include "nex/table.h"
#include "tests/cli/tool_fixture.h"

namespace tambril::testing {
namespace {

namespace fs = std::filesystem;

// A user of its own (not nobody, whose processes other tests limit to one).
constexpr unsigned kOtherUser = 65532;

class Identity : public CommandLine {
 protected:
  std::string MakeTable(const std::string& p) {
    EXPECT_EQ(tambril("create '" + p + "' Id:long:key 'Name:alpha(24)'").status, 0);
    EXPECT_EQ(tambril("import '" + p + "' '" + Csv(1, 20) + "'").status, 0);
    return p;
  }
  std::string Csv(int first, int count) {
    const std::string p = path("rows" + std::to_string(first) + ".csv");
    std::string text = "Id,Name\n";
    for (int i = first; i < first + count; ++i) text += std::to_string(i) + ",Name " + std::to_string(i) + "\n";
    WriteFile(p, text);
    return p;
  }
  static struct stat Stat(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  // The two writers, as a user runs them: an import of 5 more rows, and a rebuild.
  std::vector<std::string> Writers(const std::string& t) {
    return {"import '" + t + "' '" + Csv(100, 5) + "'", "rebuild '" + t + "'"};
  }
};

TEST_F(Identity, ReplacedTablesKeepModeOwnerAndPlace) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t mode;
    bool chownToNobody;  // only where the test may chown
  } const cases[] = {
      {"private table", 0600, false},
      {"group-readable table", 0640, false},
      {"another user's table", 0600, true},
  };
  for (const Case& c : cases) {
    if (c.chownToNobody && !root) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(path("w"));
    fs::create_directories(path("w"));
    const std::string t = MakeTable(path("w/t.db"));
    ASSERT_EQ(::chmod(t.c_str(), c.mode), 0);
    if (c.chownToNobody) {
      // Root works on another user's table as that user, so the table's
      // folder is one the user may write, on a way the user may take.
      ASSERT_EQ(::chown(t.c_str(), kOtherUser, kOtherUser), 0);
      ASSERT_EQ(::chown(path("w").c_str(), kOtherUser, kOtherUser), 0);
      ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    }
    const struct stat before = Stat(t);
    for (const std::string& args : Writers(t)) {
      SCOPED_TRACE(args.substr(0, 7));
      const Outcome o = tambril(args);
      ASSERT_EQ(o.status, 0) << o.err;
      const struct stat after = Stat(t);
      EXPECT_EQ(after.st_mode & 07777, c.mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
    }
    // The rebuild's side tables are no more readable than the table.
    for (const auto& e : fs::recursive_directory_iterator(path("w/t.db.repair"))) {
      const struct stat s = Stat(e.path().string());
      if (S_ISREG(s.st_mode) && e.path().filename() != ".run") {
        EXPECT_EQ(s.st_mode & 0077 & ~c.mode, 0u) << e.path();
      }
      if (S_ISDIR(s.st_mode)) {
        EXPECT_EQ(s.st_mode & 0007 & ~(c.mode & 0004 ? 0005u : 0u), 0u) << e.path();
      }
    }
    if (c.chownToNobody) {
      // The folders root made for the table are its owner's, who can then
      // list the runs and put a backup back.
      for (const auto& e : fs::recursive_directory_iterator(path("w/t.db.repair")))
        if (e.is_directory()) {
          EXPECT_EQ(Stat(e.path().string()).st_uid, kOtherUser) << e.path();
        }
      EXPECT_EQ(Stat(path("w/t.db.repair")).st_uid, kOtherUser);
      for (const char* command : {"repairs", "restore"}) {
        const Outcome o = tambril(std::string(command) + " '" + t + "'", "",
                                  "ASAN_OPTIONS=detect_leaks=0 setpriv --reuid=" + std::to_string(kOtherUser) +
                                      " --regid=" + std::to_string(kOtherUser) + " --clear-groups");
        EXPECT_EQ(o.status, 0) << command << ": " << o.err;
      }
    }
  }
}

TEST_F(Identity, ASymlinkedTableIsReplacedAtItsTarget) {
  fs::create_directories(path("real"));
  const std::string t = MakeTable(path("real/t.db"));
  fs::create_symlink(t, path("link.db"));
  for (const std::string& args : Writers(path("link.db"))) {
    SCOPED_TRACE(args.substr(0, 7));
    const Outcome o = tambril(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_symlink(path("link.db")));
    EXPECT_EQ(nex::Table(t).recordCount(), 25u);
  }
  EXPECT_TRUE(fs::is_directory(path("real/t.db.repair"))) << "the repair folder goes beside the target";
  EXPECT_EQ(tambril("verify '" + path("link.db") + "'").status, 0);
  EXPECT_TRUE(fs::exists(path("real/t.db.repair/VERIFY.DB")));
  EXPECT_NE(tambril("repairs '" + path("link.db") + "'").out.find("rebuild  complete"), std::string::npos);
  EXPECT_FALSE(fs::exists(path("link.db.repair")));
}

// Refused, exit 2 with the reason, and every name of the file unchanged.
TEST_F(Identity, ReadOnlyAndHardLinkedTablesAreNotReplaced) {
  fs::create_directories(path("w"));
  const std::string t = MakeTable(path("w/t.db"));
  ASSERT_EQ(::link(t.c_str(), path("w/other-name.db").c_str()), 0);
  const std::string bytes = ReadFile(t);
  for (const std::string& args : Writers(t)) {
    SCOPED_TRACE(args.substr(0, 7));
    const Outcome o = tambril(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("other name(s) (hard links)"), std::string::npos) << o.err;
    EXPECT_EQ(ReadFile(t), bytes);
    EXPECT_EQ(Stat(t).st_ino, Stat(path("w/other-name.db")).st_ino);
  }
  ASSERT_EQ(::unlink(path("w/other-name.db").c_str()), 0);

  // Read-only for the user who runs the command, in a folder that user may
  // write: as root, the command runs as nobody.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path("w").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(t.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path("w").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Csv(100, 5).c_str(), 0644), 0);
  }
  ASSERT_EQ(::chmod(t.c_str(), 0444), 0);
  const std::string as = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
  for (const std::string& args : Writers(t)) {
    SCOPED_TRACE(args.substr(0, 7));
    const Outcome o = tambril(args, "", as);
    EXPECT_EQ(o.status, 2) << o.out;
    EXPECT_NE(o.err.find("read-only"), std::string::npos) << o.err;
    EXPECT_EQ(ReadFile(t), bytes);
    EXPECT_EQ(Stat(t).st_mode & 07777, 0444u);
  }
}

}  // namespace
}  // namespace tambril::testing
