// Two processes on one table, as real `tambril` processes started together:
// neither loses the other's work, none dies of a signal, and a table held
// longer than the wait is refused with a message naming the holder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "nex/table.h"
#include "tambril/file_io.h"
#include "tests/cli/tool_fixture.h"

namespace tambril::testing {
namespace {

class Concurrency : public CommandLine {
 protected:
  // A table of `rows` records with keys 1..rows, made through the tool.
  std::string MakeTable(const std::string& name, int rows) {
    const std::string t = path(name);
    EXPECT_EQ(tambril("create '" + t + "' Id:long:key 'Name:alpha(24)' 'City:alpha(16)'").status, 0);
    if (rows > 0) Import(t, 1, rows);
    return t;
  }
  // Writes keys [first, first + count) as a CSV file; returns its path.
  std::string Csv(int first, int count) {
    const std::string p = path("rows" + std::to_string(first) + ".csv");
    std::string text = "Id,Name,City\n";
    for (int i = first; i < first + count; ++i)
      text += std::to_string(i) + ",Name " + std::to_string(i) + ",City " + std::to_string(i % 97) + "\n";
    WriteFile(p, text);
    return p;
  }
  void Import(const std::string& t, int first, int count) {
    const Outcome o = tambril("import '" + t + "' '" + Csv(first, count) + "'");
    ASSERT_EQ(o.status, 0) << o.err;
  }
  static std::uint64_t Count(const std::string& t) { return nex::Table(t).recordCount(); }
  static bool Has(const std::string& t, int key) { return nex::Table(t).lookup({std::to_string(key)}).has_value(); }
};

// Each pair of commands, started together several times on a fresh table:
// every row either import brought is in the table afterwards.
TEST_F(Concurrency, TwoProcessesOnOneTableNeverLoseEachOthersWork) {
  constexpr int kRows = 20000, kBatch = 500;
  struct Case {
    const char* name;
    const char* first;   // "import" or "rebuild" or "verify"
    const char* second;
  } const cases[] = {
      {"import + import", "import", "import"},
      {"import + rebuild", "import", "rebuild"},
      {"rebuild + import", "rebuild", "import"},
      {"rebuild + rebuild", "rebuild", "rebuild"},
      {"verify + rebuild", "verify", "rebuild"},
      {"verify + import", "verify", "import"},
      {"import + verify", "import", "verify"},
  };
  const std::string a = Csv(kRows + 1, kBatch), b = Csv(kRows + 1 + kBatch, kBatch);
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::filesystem::remove_all(path("t.db.repair"));
      std::filesystem::remove(path("t.db"));
      const std::string t = MakeTable("t.db", kRows);
      auto command = [&](const std::string& what, const std::string& csv) {
        return what == "import" ? "import '" + t + "' '" + csv + "'" : what + " '" + t + "'";
      };
      const auto outcomes = together({command(c.first, a), command(c.second, b)});
      int imported = 0;
      for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(outcomes[i].status, 0) << (i ? c.second : c.first) << ": " << outcomes[i].err;
        imported += std::string(i ? c.second : c.first) == "import";
      }
      const bool firstImports = std::string(c.first) == "import", secondImports = std::string(c.second) == "import";
      EXPECT_EQ(Count(t), static_cast<std::uint64_t>(kRows + imported * kBatch));
      EXPECT_EQ(Has(t, kRows + 1), firstImports);
      EXPECT_EQ(Has(t, kRows + kBatch + 1), secondImports);
      EXPECT_TRUE(Has(t, 1) && Has(t, kRows));
    }
  }
}

// A program that takes no lock puts another file in the table's place, or
// writes into the table, while a writer holds it: the writer replaces
// nothing, says why, and that program's file stays as it wrote it.
TEST_F(Concurrency, AWriterNeverPutsItsResultOverAProgramThatTookNoLock) {
  const std::string other = MakeTable("other.db", 300);
  const std::string otherBytes = ReadFile(other);
  struct Case {
    const char* how;
    bool inPlace;
    const char* command;
    std::vector<std::string> says;  // one of them
  } const cases[] = {
      {"renamed over, during a rebuild", false, "rebuild",
       {"put a new file in the table's place", "changed while the rebuild read"}},
      {"written into, during a rebuild", true, "rebuild",
       {"wrote into the table", "changed while the rebuild read"}},
      {"renamed over, during an import", false, "import", {"put a new file in the table's place"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::filesystem::remove_all(path("t.db.repair"));
    std::filesystem::remove(path("t.db"));
    const std::string t = MakeTable("t.db", 20000);
    const std::string csv = Csv(30001, 20000);
    WriteFile(path("staged"), otherBytes);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Once the writer holds the table and writes its new file, put the
      // other file there.
      for (int i = 0; i < 100000; ++i) {
        const int fd = ::open(t.c_str(), O_RDONLY | O_CLOEXEC);
        const bool held = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0;
        if (fd >= 0) ::close(fd);
        bool writing = false;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_, ec))
          writing = writing || IsTemporaryOf(e.path().filename().string(), "t.db");
        if (held && writing) {
          if (!c.inPlace) _exit(::rename(path("staged").c_str(), t.c_str()) == 0 ? 0 : 3);
          const int out = ::open(t.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
          const bool written = out >= 0 && ::write(out, otherBytes.data(), otherBytes.size()) ==
                                                static_cast<ssize_t>(otherBytes.size());
          _exit(written && ::close(out) == 0 ? 0 : 3);
        }
        ::usleep(100);
      }
      _exit(4);
    }
    const Outcome o = tambril(std::string(c.command) + " '" + t + "'" +
                              (std::string(c.command) == "import" ? " '" + csv + "'" : ""));
    int raw = 0;
    ASSERT_EQ(::waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "the other program did not act: " << raw;
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_TRUE(std::any_of(c.says.begin(), c.says.end(), [&](const std::string& s) {
      return o.err.find(s) != std::string::npos;
    })) << o.err;
    EXPECT_EQ(ReadFile(t), otherBytes);
  }
}

// A writer that finds the table held longer than the wait gives up with a
// message that names the holding process, and changes nothing.
TEST_F(Concurrency, ATableHeldLongerThanTheWaitIsRefusedNamingTheHolder) {
  const std::string t = MakeTable("t.db", 10);
  const std::string before = ReadFile(t);
  const int fd = ::open(t.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::string pid = std::to_string(::getpid());
  for (const std::string& args : {"import '" + t + "' '" + Csv(100, 5) + "'", "rebuild '" + t + "'"}) {
    SCOPED_TRACE(args);
    const Outcome o = tambril(args, "", "MENDWELL_LOCK_WAIT=0.3");
    EXPECT_EQ(o.status, 2) << o.out;
    EXPECT_NE(o.err.find("another process is writing the table (process " + pid + ")"), std::string::npos) << o.err;
  }
  ::close(fd);
  EXPECT_EQ(ReadFile(t), before);
  EXPECT_FALSE(std::filesystem::exists(path("t.db.repair")));
  // Once the holder is gone, the same command goes through.
  EXPECT_EQ(tambril("import '" + t + "' '" + Csv(100, 5) + "'", "", "MENDWELL_LOCK_WAIT=0.3").status, 0);
}

// File names at the file system's limit, and what a killed writer left: the
// tool's own temporary names never make a legal table name unusable, and
// the next writer of a table removes its leftovers (and nobody else's).
TEST_F(Concurrency, LongestNamesWorkAndLeftoversOfKilledWritersGo) {
  const std::string name = std::string(252, 'n') + ".db";  // 255 bytes
  const std::string here = "cd '" + dir_.string() + "' &&";
  ASSERT_EQ(tambril("create '" + name + "' Id:long:key 'Name:alpha(24)' 'City:alpha(16)'", "", here).status, 0);
  const std::string csv = Csv(1, 50);
  for (const std::string& args : {"import '" + name + "' '" + csv + "'", "verify '" + name + "'",
                                  "rebuild '" + name + "'", "restore '" + name + "'", "repairs '" + name + "'"}) {
    SCOPED_TRACE(args.substr(0, 20));
    const Outcome o = tambril(args, "", here);
    EXPECT_EQ(o.status, 0) << o.err;
  }
  EXPECT_EQ(Count(path(name)), 50u);

  const std::string t = MakeTable("t.db", 10);
  WriteFile(path(".t.db.Ab12Cd.rvtmp"), "half a table");
  WriteFile(path(".u.db.Ab12Cd.rvtmp"), "another table's");
  WriteFile(path(".t.db.Ab12Cd"), "no suffix: not ours");
  Import(t, 100, 5);
  EXPECT_FALSE(std::filesystem::exists(path(".t.db.Ab12Cd.rvtmp")));
  EXPECT_TRUE(std::filesystem::exists(path(".u.db.Ab12Cd.rvtmp")));
  EXPECT_TRUE(std::filesystem::exists(path(".t.db.Ab12Cd")));
}

}  // namespace
}  // namespace tambril::testing
