/*
 * Tests CSV import and export by calling ImportCsv and ExportCsv directly on tables built from a
 * StructureSpec in a scratch directory. Each test makes t.db with MakeTable and writes a CSV with
 * WriteFile. It then checks the exported text, the row counts the two calls return, or the table's
 * bytes before and after a refused import. Failures arrive as CommandError, whose exit status
 * tells a bad file (kExitProblem) from a file that cannot be opened (kExitCannotRun).
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cli/command_error.h"
#include "cli/import_export.h"
#include "cli/structure_spec.h"
#include "nex/table.h"
#include "tests/cli/tool_fixture.h"

namespace tambril::cli {
namespace {

using Display = ProgressBar::Display;
using namespace std::string_literals;

class ImportExport : public testing::ScratchDir {
 protected:
  // Every call creates the same path t.db, so each test calls it once; the field and index strings
  // go through ParseStructure before nex::CreateTable.
  std::string MakeTable(const std::vector<std::string>& fields, const std::vector<std::string>& indexes = {}) {
    StructureSpec spec;
    spec.fields = fields;
    spec.indexes = indexes;
    const std::string t = path("t.db");
    nex::CreateTable(t, ParseStructure(spec));
    return t;
  }
};

TEST_F(ImportExport, EveryTypeRoundTripsExactly) {
  const std::string t = MakeTable({"Id:long:key", "Name:alpha(20)", "S:short", "A:autoinc", "N:number", "M:money",
                                   "D:date", "T:time", "TS:timestamp", "L:logical", "B:bytes(4)"},
                                  {"ByName=Name"});
  // The rows cover quoting, a newline inside a cell, the range ends of each type and a row of
  // empty cells; since export must reproduce this text byte for byte, export's quoting and number
  // formatting (such as 0.1 and -1e+300) must match these lines.
  const std::string csv =
      "Id,Name,S,A,N,M,D,T,TS,L,B\n"
      "-5,\"Comma, and \"\"quotes\"\"\",-32768,7,0.1,-0.05,0001-01-01,00:00:00,2024-02-29 23:59:59,false,00ff\n"
      "1,\"two\nlines\",32767,8,-1e+300,123456.78,9999-12-31,23:59:59,1970-01-01 00:00:00,true,deadbeef\n"
      "2,,,9,,,,,,,\n";
  WriteFile(path("in.csv"), csv);
  // Both calls return the number of data rows, header excluded: three here.
  EXPECT_EQ(ImportCsv(t, path("in.csv"), Display::never), 3u);
  EXPECT_EQ(ExportCsv(t, path("out.csv"), Display::never), 3u);
  EXPECT_EQ(ReadFile(path("out.csv")), csv);
}

TEST_F(ImportExport, ExportIsInPrimaryKeyOrderAndColumnsMayBeOmitted) {
  // Seq and City are left out of the file: Seq is numbered in import order (30 gets 1, 10 gets 2,
  // 20 gets 3) and City takes its default, so the Id-ordered export reads Seq 2, 3, 1.
  const std::string t = MakeTable({"Id:long:key", "Seq:autoinc", "City:alpha(10):default=Oslo"});
  WriteFile(path("in.csv"), "Id\n30\n10\n20\n");
  ImportCsv(t, path("in.csv"), Display::never);
  ExportCsv(t, path("out.csv"), Display::never);
  EXPECT_EQ(ReadFile(path("out.csv")), "Id,Seq,City\n10,2,Oslo\n20,3,Oslo\n30,1,Oslo\n");
}

// Each bad file is refused as a whole, with its line and field, and the
// table's bytes do not change.
TEST_F(ImportExport, BadRowsLeaveTheTableUnchanged) {
  struct Case {
    std::string csv;
    const char* expected;
  } cases[] = {
      {"Id,Born,Qty\n1,2020-01-01,5\n2,2020-01-02\n", "in.csv:3: 2 cells, expected 3"},
      {"Id,Born,Qty\n1,2020-01-01,5\n2,2021-02-29,5\n", "in.csv:3: field \"Born\""},
      {"Id,Born,Qty\n1,2020-01-01,5\n7,2020-01-02,5\n", "duplicate primary key (Id = 7)"},
      {"Id,Born,Qty\n1,2020-01-01,5\n2,2020-01-02,0\n", "in.csv:3: field \"Qty\": 0 is below the minimum 1"},
      {"Id,Born,Qty\n1,2020-01-01,5\n2,,5\n", "in.csv:3: field \"Born\" is required"},
      {"Id,Born,Colour\n1,2020-01-01,red\n", "column 3 \"Colour\" names no field"},
      {"Id,Born,Qty\n1,\"2020-01-01\"x,5\n", "in.csv:2"},
      {"", "the file is empty"},
      // Refused at the first cell too many, however long the line.
      {"Id,Born,Qty\n1,2020-01-01,5\n2,2020-01-02,5" + std::string(1 << 20, ',') + "\n", "in.csv:3: cell 4: more than 3 cells"},
      {"Id,Born,Qty,Id\n", "in.csv:1: cell 4: more than 3 cells"},
      // A NUL the row holds is shown, and the message goes on past it.
      {"Id,Born,Qty\n1\0x,2020-01-01,5\n"s, "field \"Id\": \"1\\x00x\" is not"},
  };
  // The table already holds one record with Id 7 before any case runs, which is what makes the
  // duplicate-key case fail.
  const std::string t = MakeTable({"Id:long:key", "Born:date:required", "Qty:short:min=1"});
  WriteFile(path("seed.csv"), "Id,Born,Qty\n7,2019-05-05,3\n");
  ImportCsv(t, path("seed.csv"), Display::never);
  // Every refused case is compared against these bytes, so a partial write by any case shows up at
  // once.
  const std::string before = ReadFile(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    WriteFile(path("in.csv"), c.csv);
    // A case that imports without throwing is a failure; the expected text only needs to appear
    // somewhere in the message.
    try {
      ImportCsv(t, path("in.csv"), Display::never);
      ADD_FAILURE() << "import accepted a bad file";
    } catch (const CommandError& e) {
      EXPECT_EQ(e.exitStatus(), kExitProblem);
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFile(t), before);
  }
  // A named pipe no program writes to is waited for a bounded time, then
  // refused; one a program writes to after the import opened it is read.
  ASSERT_EQ(::mkfifo(path("fifo.csv").c_str(), 0600), 0);
  ::setenv("MENDWELL_LOCK_WAIT", "0.2", 1);
  try {
    ImportCsv(t, path("fifo.csv"), Display::never);
    ADD_FAILURE() << "a pipe nobody writes to was imported";
  } catch (const CommandError& e) {
    EXPECT_NE(std::string(e.what()).find("no program wrote to this named pipe"), std::string::npos) << e.what();
  }
  ::setenv("MENDWELL_LOCK_WAIT", "20", 1);
  // The shell runs the writer in the background so system returns at once; it opens the pipe 0.3
  // seconds later, while the import, now allowed 20 seconds by the variable, is still waiting, and
  // the import reads its one row.
  const std::string writer = "sleep 0.3; printf 'Id,Born,Qty\\n3,2020-01-03,5\\n' > '" + path("fifo.csv") + "' &";
  ASSERT_EQ(std::system(writer.c_str()), 0);
  EXPECT_EQ(ImportCsv(t, path("fifo.csv"), Display::never), 1u);
  ::unsetenv("MENDWELL_LOCK_WAIT");
  // A byte-order mark before the header is not part of the first name.
  WriteFile(path("in.csv"), "\xEF\xBB\xBFId,Born,Qty\n2,2020-01-02,5\n");
  EXPECT_EQ(ImportCsv(t, path("in.csv"), Display::never), 1u);
}

TEST_F(ImportExport, MissingFilesCannotRun) {
  const std::string t = MakeTable({"Id:long:key"});
  // The second pair passes an existing table as the CSV, so only the table side is missing; both
  // cases must fail as kExitCannotRun and name the missing file.
  for (auto [table, csv] : {std::pair{t, path("none.csv")}, std::pair{path("none.db"), t}}) {
    try {
      ImportCsv(table, csv, Display::never);
      ADD_FAILURE();
    } catch (const CommandError& e) {
      EXPECT_EQ(e.exitStatus(), kExitCannotRun) << e.what();
      EXPECT_NE(std::string(e.what()).find("none."), std::string::npos) << e.what();
    }
  }
}

TEST_F(ImportExport, FailedExportLeavesNoFile) {
  try {
    ExportCsv(path("none.db"), path("out.csv"), Display::never);
    ADD_FAILURE();
  } catch (const CommandError&) {
  }
  EXPECT_FALSE(std::filesystem::exists(path("out.csv")));
  // The scratch directory holds nothing at all, so the failed export left no temporary file behind
  // either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 0);
}

}  // namespace
}  // namespace tambril::cli
