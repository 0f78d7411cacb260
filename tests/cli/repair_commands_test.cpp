// The tool's commands never destroy what they did not make, and each prints
// what its own run found; rebuild runs are listed and restored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>

#include "cli/import_export.h"
#include "cli/structure_spec.h"
#include "nex/table.h"
#include "ravlin/verify_outcome.h"
#include "tests/support/damage.h"
#include "tests/cli/tool_fixture.h"

namespace tambril::cli {
namespace {

namespace fs = std::filesystem;
namespace damage = ::mendwell::testing::damage;
using testing::Outcome;

class RepairCommands : public testing::CommandLine {
 protected:
  // A table of `rows` records with fields Id (key), Name and Qty.
  std::string MakeTable(const std::string& name, int rows, std::vector<std::string> fields = {}) {
    StructureSpec spec;
    spec.fields = fields.empty() ? std::vector<std::string>{"Id:long:key", "Name:alpha(20)", "Qty:short"} : fields;
    const std::string t = path(name);
    nex::CreateTable(t, ParseStructure(spec));
    if (rows == 0) return t;
    std::string csv = "Id,Name,Qty\n";
    for (int i = 1; i <= rows; ++i) csv += std::to_string(i) + ",name " + std::to_string(i) + "," + std::to_string(i % 90) + "\n";
    WriteFile(path("rows.csv"), csv);
    ImportCsv(t, path("rows.csv"), ProgressBar::Display::never);
    fs::remove(path("rows.csv"));
    return t;
  }

  // Rewrites the line `key=...` of a run's note (adding it when missing).
  static void SetNoteLine(const std::string& run, const std::string& key, const std::string& value) {
    std::string out;
    std::istringstream lines(ReadFile(run + "/.run"));
    bool set = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(key + "=", 0) == 0) {
        line = key + "=" + value;
        set = true;
      }
      out += line + "\n";
    }
    if (!set) out += key + "=" + value + "\n";
    WriteFile(run + "/.run", out);
  }

  // Every file under the scratch directory with its size and a hash of its
  // bytes (a link: its target).
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_symlink()) {
        files[e.path()] = "-> " + fs::read_symlink(e.path()).string();
      } else if (e.is_regular_file()) {
        const std::string bytes = ReadFile(e.path());
        files[e.path()] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
      } else {
        files[e.path()] = "(directory)";
      }
    }
    return files;
  }
};

TEST_F(RepairCommands, CommandsReplaceNothingTheyDidNotMakeAndPrintOnlyTheirOwnFindings) {
  const std::string t = MakeTable("t.db", 300);
  const std::string wider = MakeTable("wider.db", 0, {"Id:long:key", "Name:alpha(20)", "Qty:short", "Note:alpha(10)"});
  fs::create_directory(path("conf"));
  WriteFile(path("conf/nex.ini"), "[MINE]\nTYPE=STANDARD\nPATH=.\n");
  fs::create_directory(path("tables"));
  fs::copy_file(t, path("tables/parts.db"));
  fs::create_symlink(t, path("link.csv"));
  WriteFile(path("old.csv"), "an ordinary file\n");
  fs::copy_file(t, path("a.db"));
  damage::FlipByte(path("a.db"), damage::BlockRole::kData);
  fs::copy_file(t, path("b.db"));
  damage::InvalidFieldValue(path("b.db"));
  // A finished run, and ways into it.
  fs::copy_file(t, path("r.db"));
  ASSERT_EQ(tambril("rebuild '" + path("r.db") + "'").status, 0);
  const std::string run = fs::directory_iterator(path("r.db.repair"))->path().string();
  fs::create_directory(path("s"));
  fs::create_symlink(run + "/Backup.Db", path("s/backup.db"));
  fs::create_symlink(path("gone.csv"), path("dangling.csv"));
  WriteFile(path("target.csv"), "an ordinary file\n");
  fs::create_symlink(path("target.csv"), path("to-target.csv"));
  // The repair folder of a table that is not there, with a folder inside it.
  fs::create_directories(path("other.db.repair/deeper"));

  const auto q = [](const std::string& p) { return "'" + p + "'"; };
  struct Case {
    std::string why;
    std::vector<std::string> commands;  // run as processes at the same time
    int status;
    std::string says;      // in the first command's standard error
    bool writesNothing;    // every file under the scratch directory stays byte-identical
  } cases[] = {
      {"demo into a directory holding nex.ini", {"demo " + q(path("conf"))}, 2, path("conf/nex.ini"), true},
      {"demo into a directory holding a table", {"demo " + q(path("tables"))}, 2, path("tables/parts.db"), true},
      {"export over the table itself", {"export " + q(t) + " -o " + q(t)}, 2, "is the table being exported", true},
      {"export over the table by another path", {"export " + q(t) + " -o " + q(path("./t.db"))}, 2,
       "is the table being exported", true},
      {"export over a link to the table", {"export " + q(t) + " -o " + q(path("link.csv"))}, 2,
       "is the table being exported", true},
      {"export over another table", {"export " + q(t) + " -o " + q(wider)}, 2, wider + ": is a table file", true},
      {"export over an ordinary CSV file", {"export " + q(t) + " -o " + q(path("old.csv"))}, 0, "", false},
      {"export over a run's note", {"export " + q(t) + " -o " + q(run + "/.run")}, 2, "lies inside a repair folder",
       true},
      {"export under a table's name", {"export " + q(t) + " -o " + q(path("new.db"))}, 2, "table file's name", true},
      {"export under a table's name in capitals", {"export " + q(t) + " -o " + q(path("NEW.Db"))}, 2,
       "table file's name", true},
      {"export over a link to nothing", {"export " + q(t) + " -o " + q(path("dangling.csv"))}, 2, "does not exist",
       true},
      {"export over a link to a CSV file", {"export " + q(t) + " -o " + q(path("to-target.csv"))}, 0, "", false},
      {"create in a run folder", {"create " + q(run + "/extra.db") + " Id:long"}, 2, "lies inside a repair folder",
       true},
      {"demo in a run folder", {"demo " + q(run + "/demo")}, 2, "lies inside a repair folder", true},
      {"demo deeper in a repair folder", {"demo " + q(path("r.db.repair/new/sub"))}, 2, "lies inside a repair folder",
       true},
      {"export deeper in a run folder", {"export " + q(t) + " -o " + q(run + "/x/out.csv")}, 2,
       "lies inside a repair folder", true},
      {"export into a folder in another table's repair folder",
       {"export " + q(t) + " -o " + q(path("other.db.repair/deeper/out.csv"))}, 2, "lies inside a repair folder", true},
      {"verify of a run's backup by a link", {"verify " + q(path("s/backup.db"))}, 2, "lies inside a repair folder",
       true},
      {"repairs of a table that is not there", {"repairs " + q(path("typo.db"))}, 2, "typo.db", true},
      {"--structure on a table whose header is readable", {"rebuild " + q(t) + " --structure " + q(wider)}, 2,
       "add --restructure", true},
      {"--restructure without --structure", {"rebuild " + q(t) + " --restructure"}, 2, "needs --structure", true},
      {"two verifies of two tables in one directory", {"verify " + q(path("a.db")), "verify " + q(path("b.db"))}, 1,
       "", false},
      {"--structure with --restructure", {"rebuild " + q(t) + " --structure " + q(wider) + " --restructure"}, 0, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Outcome> alone;
    if (c.commands.size() > 1)
      for (const std::string& command : c.commands) alone.push_back(tambril(command));
    const auto before = Snapshot();
    const std::vector<Outcome> outcomes = together(c.commands);
    EXPECT_NE(outcomes[0].err.find(c.says), std::string::npos) << outcomes[0].err;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcomes[i].status, c.status) << outcomes[i].err;
      // What a command prints comes from its own run, whatever runs beside it.
      if (!alone.empty()) {
        EXPECT_EQ(outcomes[i].out, alone[i].out) << c.commands[i];
      }
    }
    if (c.writesNothing) {
      EXPECT_EQ(Snapshot(), before);
    }
  }
  // The export through a link wrote the link's target; the link stays.
  EXPECT_TRUE(fs::is_symlink(path("to-target.csv")));
  EXPECT_EQ(ReadFile(path("target.csv")).substr(0, 12), "Id,Name,Qty\n");
  // A table that is gone still lists the runs its repair folder kept.
  fs::remove(path("r.db"));
  EXPECT_EQ(tambril("repairs " + q(path("r.db"))).status, 0);
  EXPECT_EQ(nex::Table(t).structure().fields.size(), 4u);  // the restructure took the wider structure
  EXPECT_EQ(nex::Table(t).recordCount(), 300u);
}

// Two rebuilds keep two runs; restoring the first puts its backup back byte
// for byte and keeps the replaced table as a third run, so the restore can be
// undone in turn.
// A check runs its walks on threads beside the caller, and a rebuild its
// check beside its salvage. Where no thread can be made (the user's limit of
// processes is reached), they run one after the other and find the same. As
// root, the runs are a user's of their own (a limit of processes counts every
// process of the user, so no other test may run as it), under a limit of one
// process where said.
TEST_F(RepairCommands, VerifyAndRebuildWithoutThreadsFindWhatTheyFindWithThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "a limit of processes binds only a user other than root";
  fs::create_directories(path("w"));
  const std::string t = MakeTable("w/t.db", 3000);
  damage::FlipByte(t, damage::BlockRole::kData);
  damage::FlipByte(t, damage::BlockRole::kIndexLeaf);
  // A record that breaks the record rules in a block that is sound: with
  // threads, the data walk takes it as sound at first and walks again once
  // the records' own thread finds it. What the first walk found (the next
  // record's key, the same as this one's) is found once.
  const std::string u = MakeTable("w/u.db", 3000);
  damage::InvalidFieldValue(u);
  damage::DuplicateUniqueKey(u);
  damage::FlipByte(u, damage::BlockRole::kIndexLeaf);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chown(path("w").c_str(), 65531, 65531), 0);
  const std::string nobody = "setpriv --reuid=65531 --regid=65531 --clear-groups";
  for (const auto& [table, finding] : {std::pair{t, "fails its checksum"}, std::pair{u, "bytes after the end"}}) {
    ASSERT_EQ(::chown(table.c_str(), 65531, 65531), 0);
    const Outcome threads = tambril("verify '" + table + "'", "", nobody);
    // (A leak check at exit needs a thread of its own: none under this limit.)
    const Outcome none = tambril("verify '" + table + "'", "", "ASAN_OPTIONS=detect_leaks=0 prlimit --nproc=1 " + nobody);
    EXPECT_EQ(threads.status, 1) << threads.err;
    EXPECT_NE(threads.out.find(finding), std::string::npos) << threads.out;
    EXPECT_EQ(none.status, threads.status) << none.err;
    EXPECT_EQ(none.out, threads.out);
  }

  // A rebuild under the same limit checks the table after its salvage.
  const Outcome rebuilt = tambril("rebuild '" + t + "'", "", "ASAN_OPTIONS=detect_leaks=0 prlimit --nproc=1 " + nobody);
  EXPECT_EQ(rebuilt.status, 1) << rebuilt.err;
  EXPECT_NE(rebuilt.out.find("repaired"), std::string::npos) << rebuilt.out;
  EXPECT_EQ(tambril("verify '" + t + "'").status, 0);
}

// Records out of primary-key order are named, each once, whatever the key:
// a number (compared as one) or text (compared by its key form), with the
// walks on threads and without. An absent key field sorts first.
TEST_F(RepairCommands, RecordsOutOfKeyOrderAreNamedWhateverTheKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "a limit of processes binds only a user other than root";
  fs::create_directories(path("w"));
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chown(path("w").c_str(), 65530, 65530), 0);
  const std::string nobody = "setpriv --reuid=65530 --regid=65530 --clear-groups";
  int n = 0;
  for (const std::vector<std::string>& fields : {std::vector<std::string>{"Id:long:key", "Name:alpha(20)", "Qty:short"},
                                                  std::vector<std::string>{"Name:alpha(20):key", "Id:long", "Qty:short"}}) {
    SCOPED_TRACE(fields.front());
    const std::string t = MakeTable("w/t" + std::to_string(++n) + ".db", 3000, fields);
    damage::UnorderKeys(t);
    ASSERT_EQ(::chown(t.c_str(), 65530, 65530), 0);
    const Outcome threads = tambril("verify '" + t + "'", "", nobody);
    const Outcome none = tambril("verify '" + t + "'", "", "ASAN_OPTIONS=detect_leaks=0 prlimit --nproc=1 " + nobody);
    EXPECT_EQ(threads.status, 1) << threads.err;
    EXPECT_EQ(none.out, threads.out);
    std::vector<std::string> slots;
    std::istringstream lines(threads.out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("the record's primary key is not above the previous record's") != std::string::npos)
        slots.push_back(line.substr(line.find("slot ")));
    EXPECT_EQ(slots, (std::vector<std::string>{"slot 1: the record's primary key is not above the previous record's",
                                               "slot 3: the record's primary key is not above the previous record's",
                                               "slot 5: the record's primary key is not above the previous record's"}))
        << threads.out;
  }
}

TEST_F(RepairCommands, RepairsListsRunsNewestFirstAndRestorePutsABackupBack) {
  const std::string t = MakeTable("t.db", 300);
  const auto q = "'" + t + "'";
  EXPECT_EQ(tambril("repairs " + q).out, t + ": no repair runs\n");
  damage::FlipByte(t, damage::BlockRole::kData);
  const std::string damaged = ReadFile(t);
  ASSERT_EQ(tambril("rebuild " + q).status, 1);
  const std::string firstRebuild = ReadFile(t);
  ASSERT_EQ(tambril("rebuild " + q).status, 0);
  const std::string secondRebuild = ReadFile(t);

  const auto runs = [&] {
    const Outcome r = tambril("repairs --json " + q);
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out)["runs"];
  };
  nlohmann::json listed = runs();
  ASSERT_EQ(listed.size(), 2u);
  const std::string first = listed[1]["name"], second = listed[0]["name"];
  EXPECT_LT(first, second);
  EXPECT_EQ(ReadFile(listed[1]["backup"]), damaged);
  EXPECT_EQ(ReadFile(listed[0]["backup"]), firstRebuild);
  EXPECT_EQ(listed[1]["kind"], "rebuild");
  EXPECT_EQ(listed[1]["outcome"], "complete");
  EXPECT_EQ(listed[1]["backupBytes"], damaged.size());
  EXPECT_EQ(listed[1]["counts"]["unreadableBlocks"], 1);
  EXPECT_EQ(listed[0]["counts"]["kept"], listed[1]["counts"]["kept"]);

  const Outcome r = tambril("restore " + q + " " + first);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(t), damaged);
  listed = runs();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["kind"], "restore");
  EXPECT_NE(listed[0]["restoredFrom"].get<std::string>().find(first), std::string::npos) << listed[0];
  EXPECT_EQ(ReadFile(listed[0]["backup"]), secondRebuild);
  EXPECT_NE(r.out.find(listed[0]["folder"].get<std::string>()), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(listed[2]["backup"]), damaged);  // the restored run is as it was

  // A run that has not finished is "running" while another process holds
  // the repair folder (as a rebuild does), and "interrupted" once none does.
  fs::create_directory(path("t.db.repair/20991231T000000Z"));
  const int folder = ::open(path("t.db.repair").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  const Outcome held = tambril("repairs --json '" + t + "'");
  EXPECT_EQ(nlohmann::json::parse(held.out)["runs"][0]["outcome"], "running") << held.out;
  ::close(folder);
  const Outcome free = tambril("repairs --json '" + t + "'");
  EXPECT_EQ(nlohmann::json::parse(free.out)["runs"][0]["outcome"], "interrupted") << free.out;
}

// A rebuild or restore refused before it writes anything changes no file:
// no repair folder appears where there was none, and one that was there
// (empty, or with its runs) is neither removed nor added to. Each case holds
// its own folder; the locks are held by this process while the tool runs,
// and the permission cases run the tool as nobody.
TEST_F(RepairCommands, RefusedRebuildsAndRestoresLeaveNoTrace) {
  const bool root = ::geteuid() == 0;
  const auto q = [](const std::string& p) { return "'" + p + "'"; };
  auto chown = [](const std::string& p, const char* user) {
    const std::string command = "chown -R " + std::string(user) + " '" + p + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  auto hold = [](const std::string& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << p;
    EXPECT_EQ(::flock(fd, LOCK_EX), 0) << p;
    return fd;
  };
  struct Case {
    const char* why;
    bool ranBefore;  // the table has one rebuild run (with a backup) before the case
    // Sets the case up around table t in folder d; returns descriptors
    // whose locks are held while the tool runs.
    std::function<std::vector<int>(const std::string& d, const std::string& t)> prepare;
    std::string command;  // "rebuild" or "restore"
    std::string after;    // arguments after the table
    bool asNobody;
    std::string says;
  };
  const auto none = [](const std::string&, const std::string&) { return std::vector<int>{}; };
  const Case cases[] = {
      {"rebuild of a table another process holds", false,
       [&](const std::string&, const std::string& t) { return std::vector<int>{hold(t)}; }, "rebuild", "", false,
       "another process"},
      {"rebuild of a file that is no table", false,
       [](const std::string&, const std::string& t) {
         WriteFile(t, std::string(5000, 'x'));
         return std::vector<int>{};
       },
       "rebuild", "", false, "t.db"},
      {"rebuild of a missing table", false,
       [](const std::string&, const std::string& t) {
         fs::remove(t);
         return std::vector<int>{};
       },
       "rebuild", "", false, "t.db"},
      {"rebuild while another run holds the repair folder", false,
       [&](const std::string&, const std::string& t) {
         fs::create_directory(t + ".repair");
         return std::vector<int>{hold(t + ".repair")};
       },
       "rebuild", "", false, "another rebuild or restore of this table is running"},
      {"rebuild by a user who cannot write the directory", false,
       [&](const std::string&, const std::string& t) {
         chown(t, "nobody");
         return std::vector<int>{};
       },
       "rebuild", "", true, "cannot be written"},
      {"rebuild of a table its user cannot write", false,
       [&](const std::string& d, const std::string&) {
         ::chown(d.c_str(), 65534, static_cast<gid_t>(-1));
         return std::vector<int>{};
       },
       "rebuild", "", true, "read-only"},
      {"restore of a table without a repair folder", false, none, "restore", "", false, "has no repair folder"},
      {"restore from an empty repair folder", false,
       [](const std::string&, const std::string& t) {
         fs::create_directory(t + ".repair");
         return std::vector<int>{};
       },
       "restore", "", false, "has no run with a backup"},
      {"restore of a run that is not there", true, none, "restore", "20000101T000000Z", false, "has no run named"},
      {"restore of a table another process holds", true,
       [&](const std::string&, const std::string& t) { return std::vector<int>{hold(t)}; }, "restore", "", false,
       "another process"},
      {"restore while another run holds the repair folder", true,
       [&](const std::string&, const std::string& t) { return std::vector<int>{hold(t + ".repair")}; }, "restore", "",
       false, "a rebuild or restore of this table is running"},
      {"restore by a user who cannot write the directory", true,
       [&](const std::string&, const std::string& t) {
         chown(t, "nobody");
         chown(t + ".repair", "nobody");
         return std::vector<int>{};
       },
       "restore", "", true, "cannot be written"},
      {"restore of a table its user cannot write", true,
       [&](const std::string& d, const std::string& t) {
         ::chown(d.c_str(), 65534, static_cast<gid_t>(-1));
         chown(t + ".repair", "nobody");
         return std::vector<int>{};
       },
       "restore", "", true, "read-only"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.asNobody && !root) {
      std::printf("skipped (needs root to run the tool as nobody): %s\n", c.why);
      continue;
    }
    const std::string d = path("case" + std::to_string(++index));
    fs::create_directory(d);
    const std::string t = MakeTable("case" + std::to_string(index) + "/t.db", 50);
    if (c.ranBefore) {
      ASSERT_EQ(tambril("rebuild " + q(t)).status, 0);
    }
    const std::vector<int> held = c.prepare(d, t);
    const auto before = Snapshot();
    const std::string program = c.asNobody ? "runuser" : TAMBRIL_EXE;
    const std::string args =
        (c.asNobody ? "-u nobody -- " + q(TAMBRIL_EXE) + " " : std::string()) + c.command + " " + q(t) + " " + c.after;
    const Outcome o = together({args}, "", "MENDWELL_LOCK_WAIT=0.3", program)[0];
    for (int fd : held) ::close(fd);
    EXPECT_EQ(o.status, 2) << o.out;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(Snapshot(), before);
  }

  // With too few file descriptors, each limit up to the first that is enough
  // fails with the cause and changes no table, and the runs can be listed.
  for (const std::string command : {"rebuild", "restore"}) {
    SCOPED_TRACE(command + " with few file descriptors");
    const std::string d = path("fd-" + command);
    fs::create_directory(d);
    const std::string t = MakeTable("fd-" + command + "/t.db", 50);
    ASSERT_EQ(tambril("rebuild " + q(t)).status, 0);
    bool done = false;
    for (int limit = 4; limit < 40 && !done; ++limit) {
      const std::string before = ReadFile(t);
      const Outcome o = tambril(command + " " + q(t), "", "prlimit --nofile=" + std::to_string(limit));
      done = o.status == 0;
      if (done) continue;
      EXPECT_EQ(ReadFile(t), before) << limit;
      // Status 2 names the cause. Below some limit the program cannot start
      // or dies (the loader's or a sanitizer runtime's failure: 127 and the
      // like), as if killed.
      if (o.status == 2) {
        EXPECT_NE(o.err.find("Too many open files"), std::string::npos) << limit << ": " << o.err;
      }
      // Every run is listed with what it reached.
      const Outcome listed = tambril("repairs " + q(t));
      EXPECT_EQ(listed.status, 0) << limit << ": " << listed.err;
    }
    EXPECT_TRUE(done);
  }
}

// A run folder edited so that its note names another file as the backup (a
// side table, the note, a name that leaves the folder) or whose backup is
// not a regular file of its own is listed as damaged with no backup, and
// restore refuses it by name and passes it over otherwise: the table and the
// run folder stay as they were.
TEST_F(RepairCommands, ForgedRunNotesNeverPutAnotherFileBackAsTheTable) {
  const auto q = [](const std::string& p) { return "'" + p + "'"; };
  auto replaceBackup = [](const std::string& run, const std::function<void(const std::string&)>& make) {
    fs::remove(run + "/Backup.Db");
    make(run + "/Backup.Db");
  };
  struct Case {
    const char* why;
    std::string key, value;  // the note's line changed, when given
    std::function<void(const std::string& run, const std::string& dir)> forge;  // or what is done instead
    const char* says;
  } const cases[] = {
      {"backup named as the key-violation table", "backup", "KEYVIOL.DB", {}, "key-violation table"},
      {"backup named as the problem table", "backup", "PROBLEM.DB", {}, "problem table"},
      {"backup named as the error table", "backup", "Rebuild.DB", {}, "error table"},
      {"backup named as a side table in another letter case", "backup", "keyviol.db", {}, "key-violation table"},
      {"backup named as the note", "backup", ".run", {}, "\".run\""},
      {"backup named through a slash", "backup", "../../other.db", {}, "../../other.db"},
      {"backup named as the parent folder", "backup", "..", {}, "\"..\""},
      {"side table named through a slash", "keyviol", "../KEYVIOL.DB", {}, "../KEYVIOL.DB"},
      {"side table named as the backup", "problem", "Backup.Db", {}, "problem table"},
      {"backup named as a temporary file", "", "",
       [&](auto& run, auto&) {
         fs::copy_file(run + "/Backup.Db", run + "/.Backup.Db.abc123.rvtmp");
         SetNoteLine(run, "backup", ".Backup.Db.abc123.rvtmp");
       },
       ".rvtmp"},
      {"backup a symbolic link to a side table", "", "",
       [&](auto& run, auto&) { replaceBackup(run, [](auto& b) { fs::create_symlink("KEYVIOL.DB", b); }); },
       "symbolic link"},
      {"backup a symbolic link out of the folder", "", "",
       [&](auto& run, auto& dir) { replaceBackup(run, [&](auto& b) { fs::create_symlink(dir + "/other.db", b); }); },
       "symbolic link"},
      {"backup a second name of a side table", "", "",
       [&](auto& run, auto&) { replaceBackup(run, [&](auto& b) { fs::create_hard_link(run + "/PROBLEM.DB", b); }); },
       "same file as its problem table"},
      {"backup a folder", "", "",
       [&](auto& run, auto&) { replaceBackup(run, [](auto& b) { fs::create_directory(b); }); }, "not a regular file"},
      {"note a named pipe", "", "",
       [&](auto& run, auto&) {
         fs::remove(run + "/.run");
         ASSERT_EQ(::mkfifo((run + "/.run").c_str(), 0600), 0);
       },
       "is not a regular file"},
      {"note larger than a note can be", "", "",
       [&](auto& run, auto&) { fs::resize_file(run + "/.run", std::uintmax_t{1} << 20); }, "more than a note can"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string dir = path("case" + std::to_string(++index));
    fs::create_directory(dir);
    const std::string t = MakeTable("case" + std::to_string(index) + "/t.db", 50);
    fs::copy_file(t, dir + "/other.db");
    damage::InvalidFieldValue(t);  // so the run has a record in its problem table
    ASSERT_EQ(tambril("rebuild " + q(t)).status, 1);
    const nlohmann::json runs = nlohmann::json::parse(tambril("repairs --json " + q(t)).out)["runs"];
    ASSERT_EQ(runs.size(), 1u);
    const std::string name = runs[0]["name"], run = runs[0]["folder"];
    if (c.forge) c.forge(run, dir);
    else SetNoteLine(run, c.key, c.value);
    const auto before = Snapshot();

    const Outcome listed = tambril("repairs --json " + q(t));
    ASSERT_EQ(listed.status, 0) << listed.err;
    const nlohmann::json now = nlohmann::json::parse(listed.out)["runs"][0];
    EXPECT_EQ(now["outcome"], "damaged");
    EXPECT_EQ(now["backup"], "");
    EXPECT_NE(now["message"].get<std::string>().find(c.says), std::string::npos) << now["message"];
    const Outcome text = tambril("repairs " + q(t));
    EXPECT_NE(text.out.find(name + "  rebuild  damaged: "), std::string::npos) << text.out;

    Outcome r = tambril("restore " + q(t) + " " + name);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is damaged"), std::string::npos) << r.err;
    r = tambril("restore " + q(t));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("has no run with a backup"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(), before);
  }
}

// A backup changed after its run kept it (emptied, cut short, replaced by
// another file of its size, one byte changed, removed) is listed as damaged
// with what changed, and restore refuses the run by name, as does its dry
// run in the same words, changing nothing: the table and every file of the
// repair folder stay as they were, and no run folder is added.
TEST_F(RepairCommands, ABackupChangedSinceItsRunIsListedDamagedAndNeverRestored) {
  const auto q = [](const std::string& p) { return "'" + p + "'"; };
  const std::string other = MakeTable("other.db", 80);
  const struct Case {
    const char* why;
    std::function<void(const std::string& backup)> change;
    std::string says;  // in the reason, which starts "its backup <path> "
  } cases[] = {
      {"emptied", [](auto& b) { WriteFile(b, ""); }, "has changed since the run kept it (0 bytes now, "},
      {"cut short", [](auto& b) { fs::resize_file(b, fs::file_size(b) - 4096); }, "bytes now, "},
      {"replaced by another file of its size",
       [&](auto& b) {
         const std::string in = b + ".new";
         fs::copy_file(other, in);
         fs::resize_file(in, fs::file_size(b));
         fs::rename(in, b);
       },
       "their checksum differs"},
      {"one byte changed",
       [](auto& b) {
         std::string bytes = ReadFile(b);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
         WriteFile(b, bytes);
       },
       "their checksum differs"},
      {"removed", [](auto& b) { fs::remove(b); }, "is gone (the run kept "},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string d = "case" + std::to_string(++index);
    fs::create_directory(path(d));
    const std::string t = MakeTable(d + "/t.db", 50);
    ASSERT_EQ(tambril("rebuild " + q(t)).status, 0);
    const nlohmann::json kept = nlohmann::json::parse(tambril("repairs --json " + q(t)).out)["runs"][0];
    const std::string name = kept["name"], backup = kept["backup"];
    c.change(backup);
    const std::string reason = "its backup " + backup + " ";
    const auto before = Snapshot();

    const Outcome json = tambril("repairs --json " + q(t));
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json listed = nlohmann::json::parse(json.out)["runs"][0];
    EXPECT_EQ(listed["outcome"], "damaged");
    EXPECT_EQ(listed["backup"], "");
    const std::string message = listed["message"];
    EXPECT_EQ(message.rfind(reason, 0), 0u) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    const Outcome text = tambril("repairs " + q(t));
    EXPECT_NE(text.out.find(name + "  rebuild  damaged: " + message + "\n"), std::string::npos) << text.out;

    for (const std::string& run : {name, std::string()}) {
      const Outcome restored = tambril("restore " + q(t) + " " + run);
      const Outcome preview = tambril("restore " + q(t) + " " + run + " --dry-run");
      EXPECT_EQ(restored.status, 2) << restored.out;
      EXPECT_EQ(preview.status, restored.status) << preview.out;
      EXPECT_EQ(preview.err, restored.err);
      if (run.empty()) {
        EXPECT_NE(restored.err.find("has no run with a backup it can vouch for (passed over as damaged: " + name + ")"),
                  std::string::npos)
            << restored.err;
      } else {
        EXPECT_NE(restored.err.find("the run " + name + " of " + t + " is damaged: " + reason), std::string::npos)
            << restored.err;
        EXPECT_NE(restored.err.find(c.says), std::string::npos) << restored.err;
      }
    }
    EXPECT_EQ(Snapshot(), before);
  }
}

// A dry run names the run it would put back and, for its backup and for the
// table it would replace, the size, the record count and the verify level
// with its words, and changes nothing: no run folder, no findings.
TEST_F(RepairCommands, ARestoreDryRunShowsBothSidesAndChangesNothing) {
  const auto q = [](const std::string& p) { return "'" + p + "'"; };
  const std::string t = MakeTable("t.db", 300);
  damage::InvalidFieldValue(t);  // a level-1 table, whose rebuild sets one record aside
  ASSERT_EQ(tambril("rebuild " + q(t)).status, 1);
  const nlohmann::json run = nlohmann::json::parse(tambril("repairs --json " + q(t)).out)["runs"][0];
  const std::string name = run["name"];
  const std::uint64_t backupBytes = fs::file_size(run["backup"].get<std::string>()), tableBytes = fs::file_size(t);
  const auto before = Snapshot();

  const Outcome text = tambril("restore " + q(t) + " --dry-run");
  ASSERT_EQ(text.status, 0) << text.err;
  for (const std::string& says :
       {name, "backup:    " + std::to_string(backupBytes) + " bytes, 300 records, kept ",
        std::string("level 1: ") + ravlin::VerifyOutcomeText(1),
        "table now: " + std::to_string(tableBytes) + " bytes, 299 records, last changed ",
        std::string("level 0: ") + ravlin::VerifyOutcomeText(0)})
    EXPECT_NE(text.out.find(says), std::string::npos) << says << "\n" << text.out;

  const Outcome json = tambril("restore " + q(t) + " " + name + " --dry-run --json");
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json preview = nlohmann::json::parse(json.out);
  EXPECT_EQ(preview["run"], name);
  EXPECT_EQ(preview["backup"]["bytes"], backupBytes);
  EXPECT_EQ(preview["backup"]["records"], 300);
  EXPECT_EQ(preview["backup"]["level"], 1);
  EXPECT_EQ(preview["current"]["bytes"], tableBytes);
  EXPECT_EQ(preview["current"]["records"], 299);
  EXPECT_EQ(preview["current"]["level"], 0);
  struct stat st;
  ASSERT_EQ(::stat(t.c_str(), &st), 0);
  EXPECT_EQ(preview["current"]["modified"], st.st_mtime);
  EXPECT_EQ(Snapshot(), before);

  // Without a table there is nothing to replace; the backup is shown all the same.
  fs::remove(t);
  const Outcome missing = tambril("restore " + q(t) + " --dry-run --json");
  ASSERT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(nlohmann::json::parse(missing.out)["current"]["present"], false);
  EXPECT_EQ(nlohmann::json::parse(missing.out)["backup"]["records"], 300);
  EXPECT_FALSE(fs::exists(t));
}

// A run its user gave up is listed as cancelled, with its note's message,
// and its backup is restored as a failed run's is.
TEST_F(RepairCommands, ACancelledRunIsListedAsCancelledAndItsBackupRestored) {
  const auto q = [](const std::string& p) { return "'" + p + "'"; };
  const std::string t = MakeTable("t.db", 50);
  const std::string original = ReadFile(t);
  ASSERT_EQ(tambril("rebuild " + q(t)).status, 0);
  const nlohmann::json kept = nlohmann::json::parse(tambril("repairs --json " + q(t)).out)["runs"][0];
  const std::string name = kept["name"];
  SetNoteLine(kept["folder"], "stage", "cancelled");
  SetNoteLine(kept["folder"], "message", "cancelled by the user");

  const nlohmann::json listed = nlohmann::json::parse(tambril("repairs --json " + q(t)).out)["runs"][0];
  EXPECT_EQ(listed["outcome"], "cancelled");
  EXPECT_EQ(listed["message"], "cancelled by the user");
  EXPECT_EQ(listed["backup"], kept["backup"]);
  EXPECT_FALSE(listed.contains("counts")) << "a cancelled run's counts are not its result";
  EXPECT_NE(tambril("repairs " + q(t)).out.find(name + "  rebuild  cancelled: cancelled by the user"), std::string::npos);

  WriteFile(t, "not the table any more");
  const Outcome r = tambril("restore " + q(t) + " " + name);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(t), original);
}

}  // namespace
}  // namespace tambril::cli
