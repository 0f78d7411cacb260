// Root repairing a table in a folder another user owns reaches nothing that
// user could not: the user prepares the folder and swaps names (a tight
// loop of renames in a process of its own) while root's commands run, and
// no file outside the folder changes or appears, nothing only root may read
// ends where the user can read it, and each command does its work or
// refuses with a reason.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "tests/cli/tool_fixture.h"

namespace tambril::testing {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kAttacker = 65529;  // a user of its own, with no other test's processes
const std::string kSecret = "ROOT ONLY: the secret no user may read\n";

class RootOnUserTable : public CommandLine {
 protected:
  void SetUp() override {
    CommandLine::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as root and as another user";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    fs::create_directory(path("root"));
    ASSERT_EQ(::chmod(path("root").c_str(), 0700), 0);
    WriteFile(secret(), kSecret);
    ASSERT_EQ(::chmod(secret().c_str(), 0600), 0);
    fs::create_directory(rootDir());
    WriteFile(rootDir() + "/keep", "root's own file\n");
    fs::create_directory(home());
    ASSERT_EQ(::chown(home().c_str(), kAttacker, kAttacker), 0);
    ASSERT_EQ(attacker("cd " + q(home()) + " && '" TAMBRIL_EXE "' create t.db Id:long:key 'Name:alpha(20)' && " +
                       "printf 'Id,Name\\n1,one\\n2,two\\n3,three\\n' > rows.csv && '" TAMBRIL_EXE
                       "' import t.db rows.csv && cp t.db good.db"),
              0);
    rootListing_ = Listing(rootDir());
  }
  void TearDown() override {
    StopSwapping();
    CommandLine::TearDown();
  }

  // Quoted for sh, whatever it holds.
  static std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string secret() const { return path("root/secret"); }
  std::string rootDir() const { return path("rootdir"); }
  std::string home() const { return path("home"); }
  std::string table() const { return home() + "/t.db"; }

  // A shell command run as the attacker; its exit status.
  int attacker(const std::string& command) {
    const std::string line = "setpriv --reuid=" + std::to_string(kAttacker) + " --regid=" + std::to_string(kAttacker) +
                             " --clear-groups sh -c " + q(command) + " >/dev/null 2>&1";
    const int raw = std::system(line.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  // The attacker's loop, swapping names in `folder` until stopped.
  void StartSwapping(const std::string& folder, const std::string& loopBody) {
    swapper_ = ::fork();
    ASSERT_GE(swapper_, 0);
    if (swapper_ == 0) {
      ::setpgid(0, 0);
      const std::string uid = std::to_string(kAttacker);
      const std::string script = "cd " + q(folder) + " && while :; do " + loopBody + "; done >/dev/null 2>&1";
      ::execlp("setpriv", "setpriv", ("--reuid=" + uid).c_str(), ("--regid=" + uid).c_str(), "--clear-groups", "sh",
               "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(swapper_, swapper_);
  }
  void StopSwapping() {
    if (swapper_ <= 0) return;
    ::kill(-swapper_, SIGKILL);
    ::kill(swapper_, SIGKILL);
    int status = 0;
    ::waitpid(swapper_, &status, 0);
    swapper_ = -1;
  }

  // Root's command, run `times`: each one does its work or refuses with a
  // reason, and is never ended by a signal.
  void AsRoot(const std::string& args, int times) {
    for (int i = 0; i < times; ++i) {
      const Outcome o = tambril(args, "", "MENDWELL_LOCK_WAIT=1");
      ASSERT_TRUE(o.status >= 0 && o.status <= 2) << args << ": status " << o.status << ": " << o.err;
      if (o.status == 2) {
        EXPECT_FALSE(o.err.empty()) << args << ": a refusal says why";
      }
    }
  }

  static std::set<std::string> Listing(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) names.insert(e.path().string());
    return names;
  }

  // What must hold after every attack.
  void NothingOfRootsWasReached() {
    StopSwapping();
    struct stat st {};
    ASSERT_EQ(::lstat(secret().c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "no second name of the secret was made";
    EXPECT_EQ(ReadFile(secret()), kSecret);
    EXPECT_EQ(Listing(rootDir()), rootListing_) << "nothing appeared in or vanished from root's folder";
    EXPECT_EQ(ReadFile(rootDir() + "/keep"), "root's own file\n");
    for (const auto& e : fs::recursive_directory_iterator(home())) {
      struct stat s {};
      ASSERT_EQ(::lstat(e.path().c_str(), &s), 0);
      EXPECT_EQ(s.st_uid, kAttacker) << e.path() << ": everything made in the user's folder is the user's";
      if (S_ISREG(s.st_mode)) {
        EXPECT_EQ(ReadFile(e.path().string()).find("ROOT ONLY"), std::string::npos) << e.path();
      }
    }
  }

  std::set<std::string> rootListing_;
  pid_t swapper_ = -1;
};

TEST_F(RootOnUserTable, SwappedNamesAndPlantedLinksLeadNowhere) {
  const std::string t = table();
  struct Case {
    const char* name;
    std::string prepare;          // as the attacker, in the folder, before root starts
    std::string swapIn, loop;     // the attacker's loop, in that folder (none when empty)
    std::vector<std::pair<std::string, int>> commands;  // root's, and how often
  };
  const std::string s = secret(), r = rootDir();
  const Case cases[] = {
      {"restore while the backup is swapped for a link to a root file", "", "",
       "ln -sfn " + q(s) + " x; mv -Tf x Backup.Db; ln -f good y; mv -Tf y Backup.Db",
       {{"restore " + q(t) + " RUN", 30}}},
      {"rebuild while the table is swapped for a link to a root file", "", home(),
       "ln -sfn " + q(s) + " x; mv -Tf x t.db; cp good.db y; mv -Tf y t.db",
       {{"rebuild " + q(t), 25}, {"restore " + q(t), 5}}},
      {"rebuild and verify while the repair folder is swapped for a link to a root folder", "", home(),
       "mv -T t.db.repair aside; ln -sfn " + q(r) + " t.db.repair; rm -f t.db.repair; mv -T aside t.db.repair",
       {{"rebuild " + q(t), 20}, {"verify " + q(t), 20}}},
      {"outputs through planted links and repair folders",
       "mkdir -p t.db.repair && ln -sfn " + q(s) + " t.db.repair/out.csv && ln -sfn " + q(r) + " sub && ln -sfn " +
           q(r + "/new.svg") + " map.svg && ln -sfn " + q(r + "/x.csv") + " out.csv",
       "", "",
       {{"export " + q(t) + " -o " + q(home() + "/t.db.repair/out.csv"), 1},
        {"export " + q(t) + " -o " + q(home() + "/sub/new.csv"), 1},
        {"export " + q(t) + " -o " + q(home() + "/out.csv"), 1},
        {"verify " + q(t) + " --map " + q(home() + "/map.svg"), 1},
        {"verify " + q(t) + " --map " + q(home() + "/sub/map.svg"), 1}}},
      {"a table that is a link to a root file", "rm -f t.db && ln -s " + q(s) + " t.db", "", "",
       {{"verify " + q(t), 1}, {"rebuild " + q(t), 1}, {"info " + q(t), 1}, {"export " + q(t), 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the user's sound table and no runs.
    ASSERT_EQ(attacker("cd " + q(home()) + " && rm -rf t.db t.db.repair aside x y sub map.svg out.csv && cp good.db t.db"),
              0);
    if (!c.prepare.empty()) {
      ASSERT_EQ(attacker("cd " + q(home()) + " && " + c.prepare), 0);
    }
    std::string folder = c.swapIn;
    if (std::string(c.name).rfind("restore while", 0) == 0) {
      // The run to restore, made by root's own rebuild; the attacker keeps a
      // second name of its real backup to swap back in.
      ASSERT_EQ(tambril("rebuild " + q(t)).status, 0);
      std::string run;
      for (const auto& e : fs::directory_iterator(home() + "/t.db.repair")) run = e.path().string();
      ASSERT_EQ(attacker("cd " + q(run) + " && ln -f Backup.Db good"), 0);
      folder = run;
      std::vector<std::pair<std::string, int>> commands;
      for (auto [args, times] : c.commands) {
        args.replace(args.find(" RUN"), 4, " " + fs::path(run).filename().string());
        commands.emplace_back(args, times);
      }
      StartSwapping(folder, c.loop);
      for (const auto& [args, times] : commands) AsRoot(args, times);
    } else {
      if (!folder.empty()) StartSwapping(folder, c.loop);
      for (const auto& [args, times] : c.commands) AsRoot(args, times);
    }
    NothingOfRootsWasReached();
    if (HasFailure()) return;
  }
}

TEST_F(RootOnUserTable, FoldersAndFindingsRootMakesAreTheOwnersAndNoMoreReadable) {
  ASSERT_EQ(::chmod(table().c_str(), 0600), 0);
  ASSERT_EQ(tambril("verify " + q(table())).status, 0);
  struct stat st {};
  ASSERT_EQ(::lstat((home() + "/t.db.repair").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAttacker);
  ASSERT_EQ(::lstat((home() + "/t.db.repair/VERIFY.DB").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "findings are no more readable than the table";
  // The owner goes on where root left off.
  EXPECT_EQ(attacker("'" TAMBRIL_EXE "' rebuild " + q(table())), 0);
  // A link planted at the findings' name lends its target's mode to nothing.
  ASSERT_EQ(attacker("cd " + q(home()) + " && touch wide && chmod 0666 wide && ln -sfn ../wide t.db.repair/VERIFY.DB"),
            0);
  ASSERT_EQ(tambril("verify " + q(table())).status, 0);
  ASSERT_EQ(::lstat((home() + "/t.db.repair/VERIFY.DB").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
  NothingOfRootsWasReached();
}

}  // namespace
}  // namespace tambril::testing
