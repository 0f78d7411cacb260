// The tool's commands never destroy what they did not make, and each prints
// what its own run found; rebuild runs are listed and restored.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "cli/import_export.h"
#include "cli/structure_spec.h"
#include "nex/table.h"
#include "tests/support/damage.h"
#include "tests/tool/tool_fixture.h"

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

  // Every file under the scratch directory with its bytes (a link: its target).
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_symlink()) files[e.path()] = "-> " + fs::read_symlink(e.path()).string();
      else if (e.is_regular_file()) files[e.path()] = ReadFile(e.path());
      else files[e.path()] = "(directory)";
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
  EXPECT_EQ(nex::Table(t).structure().fields.size(), 4u);  // the restructure took the wider structure
  EXPECT_EQ(nex::Table(t).recordCount(), 300u);
}

// Two rebuilds keep two runs; restoring the first puts its backup back byte
// for byte and keeps the replaced table as a third run, so the restore can be
// undone in turn.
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
}

}  // namespace
}  // namespace tambril::cli
