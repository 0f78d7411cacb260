// The one table writer: whatever its sort budget, it writes the same table,
// and that table is sound by the verifier's every rule; it refuses records
// that would break the format's key order or a unique index, and then leaves
// nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "format_test_support.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/reader.h"
#include "tambril/table_writer.h"
#include "tambril/writer.h"
#include "tests/support/library_session.h"

namespace mendwell::testing {
namespace {

using format_test::F;
using tambril::FieldType;
using tambril::TableStructure;
using Rows = std::vector<std::vector<std::string>>;

// id is the key; name a unique index that some records leave empty; grp a
// non-unique index whose runs of equal keys cross leaves and sort runs.
TableStructure People() {
  TableStructure s;
  s.fields = {F("id", FieldType::kLong), F("name", FieldType::kAlpha, 24), F("grp", FieldType::kShort),
              F("note", FieldType::kAlpha, 40)};
  s.keyFields = 1;
  s.indexes = {{"byName", false, true, {1}}, {"byGroup", false, false, {2}}};
  s.blockSize = 1024;
  return s;
}

// In id order; names in another order, so the unique index must be sorted.
Rows PeopleRows(int n) {
  Rows rows;
  for (int k = 0; k < n; ++k)
    rows.push_back({std::to_string(2 * k - n),
                    k % 50 == 7 ? "" : "name-" + std::to_string(static_cast<long long>(k) * 7919 % n),
                    std::to_string(k % 13), "note " + std::to_string(k)});
  return rows;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class TableWriter : public LibrarySession {
 protected:
  TableWriter() : LibrarySession("mendwell-writer-") {}

  std::int32_t VerifyLevel(const std::string& table) {
    std::int32_t level = -1;
    EXPECT_EQ(RvVerifyTable(session_, table.c_str(), "TAMBRIL", "VERIFY.DB", 0, 0, &level), 0);
    fs::remove_all(table + ".repair");
    return level;
  }
};

// Rows: a table of a few blocks, and one whose data, primary leaves and
// sorted entries each take several of the writer's batches (written ahead,
// fed, spilled) and whose file is handed to the device as it grows.
class TableWriterSizes : public TableWriter, public ::testing::WithParamInterface<int> {};

TEST_P(TableWriterSizes, EveryBudgetWritesTheSameSoundTable) {
  const TableStructure s = People();
  const Rows rows = PeopleRows(GetParam());
  const tambril::RecordSet records = format_test::Records(s, rows);
  tambril::WriteOptions options;
  options.tableId = 0x5EEDF00DCAFEull;
  options.nextAutoInc = 1;
  const std::string roomy = path("roomy.db");
  tambril::WriteTable(roomy, s, records, options);

  // The smallest budget there is: every index's entries spill to several
  // sorted runs, merged back as the tree is written.
  const std::string tight = path("tight.db");
  {
    tambril::NewFile file(tight);
    tambril::TableStreamWriter writer(file, s, records.count(), options.tableId, options.nextAutoInc, 1,
                                      dir_.string());
    for (std::size_t i = 0; i < records.count(); ++i) writer.add(records.at(i));
    writer.finish();
    file.commit();
  }
  EXPECT_EQ(ReadFile(tight), ReadFile(roomy));

  EXPECT_EQ(VerifyLevel(roomy), 0);
  tambril::TableReader reader(roomy);
  format_test::ExpectSoundBlocks(roomy, reader.header());
  Rows scanned;
  reader.scan([&](const std::uint8_t* r) {
    scanned.push_back(format_test::RowText(s, reader.layout(), r));
    return true;
  });
  EXPECT_EQ(scanned, rows);
  const std::vector<tambril::Index> indexes = tambril::AllIndexes(s);
  auto find = [&](std::size_t index, const std::vector<std::string>& probe) {
    tambril::RecordSet one = format_test::Records(s, {probe});
    Bytes key(tambril::KeyBytes(s, indexes[index]));
    tambril::EncodeIndexKey(s, reader.layout(), indexes[index], one.at(0), key.data());
    auto r = reader.lookup(index, key.data());
    return r ? format_test::RowText(s, reader.layout(), r->data()) : std::vector<std::string>{};
  };
  // Every row of the small table; a spread of a few thousand of the large.
  const std::size_t step = std::max<std::size_t>(1, rows.size() / 3000);
  for (std::size_t k = 0; k < rows.size(); k += step) {
    const auto& row = rows[k];
    ASSERT_EQ(find(0, {row[0]}), row);
    if (!row[1].empty()) {
      ASSERT_EQ(find(1, {"", row[1]}), row);
    }
  }
  for (int g = 0; g < 13; ++g) EXPECT_EQ(find(2, {"", "", std::to_string(g)}), rows[g]) << "group " << g;
}

INSTANTIATE_TEST_SUITE_P(Rows, TableWriterSizes, ::testing::Values(3000, 300000));

TEST_F(TableWriter, RefusesRecordsThatBreakKeyOrderOrAUniqueIndex) {
  TableStructure s = People();
  s.indexes = {{"byNameAndGroup", false, true, {1, 2}}};
  struct Case {
    const char* what;
    Rows rows;
    tambril::ErrorKind kind;  // kNotFound: written
    const char* mention;
  } cases[] = {
      {"repeated primary key", {{"1", "a", "1"}, {"2", "b", "1"}, {"2", "c", "1"}}, tambril::ErrorKind::kDuplicateKey,
       "primary key"},
      {"descending primary key", {{"1", "a", "1"}, {"3", "b", "1"}, {"2", "c", "1"}},
       tambril::ErrorKind::kInvalidArgument, "primary-key order"},
      {"repeated unique key", {{"1", "a", "1"}, {"2", "b", "1"}, {"3", "a", "1"}}, tambril::ErrorKind::kDuplicateKey,
       "unique index \"byNameAndGroup\""},
      {"unique keys that differ in one field", {{"1", "a", "1"}, {"2", "a", "2"}}, tambril::ErrorKind::kNotFound, ""},
      {"unique keys with an empty field", {{"1", "a", ""}, {"2", "a", ""}, {"3", "", "4"}, {"4", "", "4"}},
       tambril::ErrorKind::kNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = path("t.db");
    try {
      tambril::WriteTable(target, s, format_test::Records(s, c.rows), tambril::WriteOptions{});
      EXPECT_EQ(c.kind, tambril::ErrorKind::kNotFound) << "written";
      EXPECT_EQ(VerifyLevel(target), 0);
      EXPECT_EQ(tambril::TableReader(target).header().recordCount, c.rows.size());
      fs::remove(target);
    } catch (const tambril::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.mention), std::string::npos) << e.what();
    }
    EXPECT_TRUE(Names(dir_.string()).empty()) << "a file was left behind: " << *Names(dir_.string()).begin();
  }
}

}  // namespace
}  // namespace mendwell::testing
