/*
 * Checks tables through the library's C entry point and reads back what it reports. Clean tables
 * give level 0 and no rows. Each damage case, applied to a fresh table, must give its own level
 * and a row with a given kind and text. Bad arguments come back as result codes and never set the
 * level. Progress is gathered by a plain function callback that reaches the test only through a
 * global pointer (g_reports or g_cut). Each test therefore sets that global before registering the
 * callback, and registers a null function again before clearing it.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "nex/callback.h"
#include "tambril/block.h"
#include "tambril/header.h"
#include "tests/support/damage.h"
#include "tests/ravlin/verify/verify_fixture.h"

namespace mendwell::testing {
namespace {

namespace damage = ::mendwell::testing::damage;
using Role = damage::BlockRole;

// No header copy and no whole data block: only the index blocks still say
// a table was here.
void DestroyHeadersAndDataFrames(const std::string& path) {
  // The whole file is read through the same read-write stream, so it can be rewritten in place at
  // the same length without reopening.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The header is needed only for the block size. ASSERT_TRUE ends this void helper early if no
  // header is found.
  const auto found = tambril::FindHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), nullptr);
  ASSERT_TRUE(found.has_value());
  const std::size_t bs = found->header.structure.blockSize;
  // Walks whole blocks only; a partial block at the end is left as it is.
  for (std::size_t at = 0; at + bs <= bytes.size(); at += bs) {
    tambril::BlockHeader bh;
    // Only blocks whose header decodes as a data block lose their first kBlockHeaderSize bytes.
    // Their payloads stay in place, and index blocks are untouched.
    if (tambril::DecodeBlockHeader(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), &bh) &&
        bh.kind == tambril::BlockKind::kData)
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + tambril::kBlockHeaderSize), '\0');
  }
  // Reading left the position at the end, so the write goes back to byte 0. The closed stream has
  // written everything before DestroyHeaders loads the file again.
  f.seekp(0);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  // This must come last: DestroyHeaders finds a header itself to learn how much to zero, and would
  // throw once the headers are gone.
  damage::DestroyHeaders(path);
}

// Three block sizes with 700 rows each, plus a table with no rows at all.
TEST_F(VerifyFixture, CleanTablesGiveLevelZeroAndAnEmptyErrorTable) {
  for (std::uint32_t bs : {1024u, 4096u, 32768u}) {
    const std::string t = MakeTable("clean" + std::to_string(bs) + ".db", 700, bs);
    const VerifyOutcome v = Verify(t);
    ASSERT_EQ(v.result, 0) << nex::ErrorMessage(v.result);
    EXPECT_EQ(v.level, 0) << bs;
    // The message after << is only evaluated when the expectation fails, and then rows is not
    // empty, so front() has an element.
    EXPECT_TRUE(v.rows.empty()) << v.rows.front();
  }
  const std::string empty = MakeTable("empty.db", 0);
  EXPECT_EQ(Verify(empty).level, 0);
}

// Each kind of damage gives its level and a row that says what is wrong.
TEST_F(VerifyFixture, EveryKindOfDamageIsFoundAndExplained) {
  // Each case names the damage for the trace and gives the damage applied to a fresh file. It also
  // gives the expected level, and the kind and text fragment that some row must have.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> harm;
    std::int32_t level;
    const char* kind;
    const char* text;
  } cases[] = {
      {"data byte", [](auto& p) { damage::FlipByte(p, Role::kData); }, 1, "block", "fails its checksum"},
      {"leaf byte", [](auto& p) { damage::FlipByte(p, Role::kIndexLeaf); }, 1, "block", "fails its checksum"},
      {"interior byte", [](auto& p) { damage::FlipByte(p, Role::kIndexInterior); }, 1, "block", "fails its checksum"},
      {"header byte", [](auto& p) { damage::FlipByte(p, Role::kHeader); }, 1, "header", "header copy 0"},
      {"zeroed data block", [](auto& p) { damage::ZeroBlock(p, Role::kData); }, 1, "block", "no block magic"},
      {"block copied over another", [](auto& p) { damage::CopyBlockOver(p); }, 1, "block", "names itself block"},
      {"truncated", [](auto& p) { damage::Truncate(p, 0.6); }, 2, "file", "cut short"},
      {"invalid value", [](auto& p) { damage::InvalidFieldValue(p); }, 1, "record", "field \"Name\": bytes after the end"},
      {"duplicate unique key", [](auto& p) { damage::DuplicateUniqueKey(p); }, 1, "index", "share the key"},
      {"index entry removed", [](auto& p) { damage::RemoveIndexEntry(p); }, 1, "index", "missing from the index"},
      {"both headers", [](auto& p) { damage::DestroyHeaders(p); }, 3, "header", "data blocks"},
      {"not a table", [](auto& p) { damage::NotATable(p); }, 4, "header", "no table header and no table data"},
      {"both headers and every data block's frame", [](auto& p) { DestroyHeadersAndDataFrames(p); }, 3, "header",
       "other blocks of a table"},
  };
  // A new file name per case, so one case's damage never carries into the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = MakeTable("t" + std::to_string(++n) + ".db", 600);
    c.harm(t);
    const VerifyOutcome v = Verify(t);
    ASSERT_EQ(v.result, 0) << nex::ErrorMessage(v.result);
    EXPECT_EQ(v.level, c.level);
    EXPECT_TRUE(v.has(c.kind, c.text)) << (v.rows.empty() ? "no rows" : v.rows.front());
  }
}

// level starts at 77 so the final check proves that no failing call wrote it. No call may leave a
// .repair file behind, not even for a table that does not exist.
TEST_F(VerifyFixture, CallFailuresAreResultsNotLevels) {
  const std::string t = MakeTable("t.db", 10);
  std::int32_t level = 77;
  EXPECT_EQ(RvVerifyTable(session_, path("missing.db").c_str(), "TAMBRIL", "VERIFY.DB", 0, 0, &level), nex::kNotFound);
  EXPECT_EQ(RvVerifyTable(session_, t.c_str(), "OTHER", "VERIFY.DB", 0, 0, &level), nex::kInvalidParameter);
  EXPECT_EQ(RvVerifyTable(session_, t.c_str(), "TAMBRIL", "", 0, 0, &level), nex::kInvalidParameter);
  EXPECT_EQ(RvVerifyTable(session_, t.c_str(), "TAMBRIL", "../x.db", 0, 0, &level), nex::kInvalidParameter);
  EXPECT_EQ(level, 77);
  EXPECT_FALSE(std::filesystem::exists(path("t.db.repair")));
  EXPECT_FALSE(std::filesystem::exists(path("missing.db.repair")));
}

// Every report in arrival order, as (phase, percent) pairs.
struct Reports {
  std::vector<std::pair<int, int>> seen;  // (phase, percent)
};
// Record uses only its report argument, so its findings reach the test through this pointer.
Reports* g_reports = nullptr;
// report is the buffer given at registration, read as a ProgressInfo; each call appends its phase
// and percent.
std::int32_t Record(std::int32_t, std::uint32_t, void* report) {
  const auto* info = static_cast<const nex::ProgressInfo*>(report);
  g_reports->seen.emplace_back(info->phase, info->percentDone);
  return 0;
}

// For phases 0, 1 and 2, every percent must be above the previous one and the last must be 100.
// last starts at -1, so a phase with no reports fails the final check.
TEST_F(VerifyFixture, ProgressRisesPerPhaseAndEndsAtHundred) {
  const std::string t = MakeTable("t.db", 3000);
  Reports reports;
  g_reports = &reports;
  nex::ProgressInfo buffer{};
  ASSERT_EQ(nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof buffer, &buffer, Record), 0);
  EXPECT_EQ(Verify(t).level, 0);
  // The null registration comes before g_reports is reset, so Record is never left pointing at a
  // Reports that is gone.
  nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof buffer, &buffer, nullptr);
  g_reports = nullptr;
  for (int phase : {0, 1, 2}) {
    int last = -1;
    for (auto [p, percent] : reports.seen) {
      if (p != phase) continue;
      EXPECT_GT(percent, last) << "phase " << phase << " repeats or falls";
      last = percent;
    }
    EXPECT_EQ(last, 100) << "phase " << phase;
  }
}

// The check walks the indexes beside the data chain, on other threads: a
// table damaged all over gives the same findings, in the same order, and the
// same progress reports on every run, the data chain's before the indexes'.
TEST_F(VerifyFixture, ADamagedTableGivesTheSameFindingsAndProgressOnEveryRun) {
  const std::string t = MakeTable("t.db", 3000);
  // The existing note still holds: this duplicate keeps its checksum valid, so only the
  // index-to-record comparison can find it.
  damage::DuplicateUniqueKey(t);  // resealed: found by comparing the index with the records
  Bytes bytes = ReadFile(t);
  // Flips bit 0x40 at byte 4196 and then every 7181 bytes. That stride is not a multiple of the
  // block size, so the hits land at different offsets within their blocks.
  for (std::size_t at = 4 * 1024 + 100; at < bytes.size(); at += 7 * 1024 + 13) bytes[at] ^= 0x40;
  WriteFile(t, bytes);
  std::vector<std::string> firstRows;
  std::vector<std::pair<int, int>> firstReports;
  // Run 0 checks the findings and the order of phases, and keeps rows and reports as the baseline.
  // Runs 1 to 3 must match it exactly.
  for (int run = 0; run < 4; ++run) {
    Reports reports;
    g_reports = &reports;
    nex::ProgressInfo buffer{};
    ASSERT_EQ(nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof buffer, &buffer, Record), 0);
    const VerifyOutcome v = Verify(t);
    nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof buffer, &buffer, nullptr);
    g_reports = nullptr;
    ASSERT_EQ(v.result, 0);
    EXPECT_EQ(v.level, 1);
    if (run == 0) {
      ASSERT_TRUE(v.has("record", "fails its own check"));
      ASSERT_TRUE(v.has("index"));
      // If no index report exists, find_if returns end and none_of over an empty range passes.
      const auto firstIndexReport = std::find_if(reports.seen.begin(), reports.seen.end(),
                                                 [](auto r) { return r.first == nex::kPhaseIndexes; });
      EXPECT_TRUE(std::none_of(firstIndexReport, reports.seen.end(), [](auto r) { return r.first == nex::kPhaseData; }))
          << "a data report after an index report";
      firstRows = v.rows;
      firstReports = reports.seen;
      continue;
    }
    EXPECT_EQ(v.rows, firstRows) << "run " << run;
    EXPECT_EQ(reports.seen, firstReports) << "run " << run;
  }
}

// Another process cuts the table short while it is checked, and while a
// reader scans it: the check gives level 2 and says why, the scan fails with
// an I/O error, and neither dies of SIGBUS.
void CutShort(const std::string& path, std::uintmax_t size) {
  // The cut is made by the truncate tool in a child process. 127 marks a failed exec, and any
  // nonzero exit fails the assertion below.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("truncate", "truncate", "-s", std::to_string(size).c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "truncate failed";
}

// done makes the cut happen once, however many reports follow.
struct Cut {
  std::string path;
  std::uintmax_t size = 0;
  bool done = false;
};
Cut* g_cut = nullptr;
std::int32_t CutWhenTheBlocksAreRead(std::int32_t, std::uint32_t, void* report) {
  const auto* info = static_cast<const nex::ProgressInfo*>(report);
  // Cuts at the first report of any phase after phase 0, so the check has already started reading
  // the file when it shrinks to a third.
  if (g_cut && !g_cut->done && info->phase >= 1) {
    g_cut->done = true;
    CutShort(g_cut->path, g_cut->size);
  }
  return 0;
}

TEST_F(VerifyFixture, ATableCutShortWhileItIsReadGivesLevelTwoNotASignal) {
  const std::string t = MakeTable("t.db", 20000);
  const std::uintmax_t size = std::filesystem::file_size(t);
  Cut cut{t, size / 3};
  g_cut = &cut;
  nex::ProgressInfo buffer{};
  ASSERT_EQ(nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof buffer, &buffer, CutWhenTheBlocksAreRead), 0);
  const VerifyOutcome v = Verify(t);
  nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof buffer, &buffer, nullptr);
  g_cut = nullptr;
  // Without a phase-1 report the cut never happened and the level check would say nothing.
  ASSERT_TRUE(cut.done);
  ASSERT_EQ(v.result, 0);
  EXPECT_EQ(v.level, 2);
  EXPECT_TRUE(v.has("file", "could not be read while it was checked (bytes "));

  const std::string u = MakeTable("u.db", 20000);
  // The table is opened before the cut, so the scan meets the short file while reading, not while
  // opening. Reaching the line after scan means no error was raised.
  const nex::Table table(u);
  CutShort(u, std::filesystem::file_size(u) / 3);
  try {
    table.scan([](const std::uint8_t*) { return true; });
    ADD_FAILURE() << "a scan of a table cut short while it was read succeeded";
  } catch (const nex::TableError& e) {
    EXPECT_EQ(e.code(), nex::kIoError) << e.what();
    EXPECT_NE(std::string(e.what()).find("could not be read"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace mendwell::testing
