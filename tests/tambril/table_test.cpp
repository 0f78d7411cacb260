// The engine's table API on real files: create, append, scan, lookup,
// refusals that leave the table untouched, defaults, autoincrement, figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "format_test_support.h"
#include "nex/password.h"
#include "nex/table.h"
#include "tambril/block.h"
#include "tambril/reader.h"

namespace {

using format_test::Bytes;
using format_test::F;
using format_test::Records;
using format_test::Stored;
using tambril::FieldType;
using tambril::TableStructure;
using Rows = std::vector<std::vector<std::string>>;

// id is the key; email is unique; qty is required, 1..100; status defaults to "new".
TableStructure Orders() {
  TableStructure s;
  s.fields = {F("id", FieldType::kLong), F("customer", FieldType::kAlpha, 20), F("email", FieldType::kAlpha, 40),
              F("qty", FieldType::kShort), F("status", FieldType::kAlpha, 10), F("amount", FieldType::kMoney)};
  // Setting keyFields to 1 makes the first field, id, the whole primary key; the tests below rely
  // on it for scan order and lookup.
  s.keyFields = 1;
  // The index covers field position 2, which is email; its third member being true is what makes
  // the duplicate tests refuse a repeated email.
  s.indexes = {{"byEmail", false, true, {2}}};
  tambril::ValidityCheck qty;
  // Checks name their field by position in the field list, so this check is on qty and the one
  // below is on status.
  qty.field = 3;
  qty.required = true;
  // The bounds are held in the field's stored form, made by Stored from text, so "1" and "100"
  // here become the numbers the refusal messages quote.
  qty.minimum = Stored(s.fields[3], "1");
  qty.maximum = Stored(s.fields[3], "100");
  tambril::ValidityCheck status;
  status.field = 4;
  // The default is stored bytes as well; a record whose status is absent reads back as "new",
  // while an explicit value such as "paid" is kept.
  status.defaultValue = Stored(s.fields[4], "new");
  s.checks = {qty, status};
  return s;
}

// Collects every record as field texts, in the order scan visits them. The visitor returns true
// for each record, and every caller compares against the complete row list.
Rows ScanRows(const nex::Table& table) {
  Rows rows;
  table.scan([&](const std::uint8_t* r) {
    rows.push_back(format_test::RowText(table.structure(), table.layout(), r));
    return true;
  });
  return rows;
}

// Picks one field's text from each row, keeping row order, so a test can compare a single column
// against an expected list.
std::vector<std::string> Column(const Rows& rows, std::size_t field) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[field]);
  return out;
}

// Each test gets its own temporary directory in dir_, so paths such as "t.db" never collide across
// tests.
class TableApi : public ::testing::Test {
 protected:
  // CreateTable throws TableError when the path already exists, as CreateRefusesAnExistingPath
  // shows, so a name can be created only once per test.
  std::string Create(const TableStructure& s, const std::string& name = "t.db") {
    const std::string path = dir_.file(name);
    nex::CreateTable(path, s);
    return path;
  }
  // An empty row list skips AppendRecords and leaves a freshly created, empty Orders table.
  std::string CreateOrders(const Rows& rows) {
    const std::string path = Create(Orders());
    if (!rows.empty()) nex::AppendRecords(path, Records(Orders(), rows));
    return path;
  }
  // Appends and expects a refusal with `code` whose message holds every fragment,
  // with the file left byte for byte as it was.
  void ExpectRefused(const std::string& path, const tambril::RecordSet& records, nex::Result code,
                     const std::vector<std::string>& mentions, const nex::RecordLabel& label = {}) {
    // The file is read before the attempt so that the comparison at the end proves a refusal wrote
    // nothing at all, not merely that it threw.
    const Bytes before = format_test::ReadFile(path);
    try {
      nex::AppendRecords(path, records, label);
      // Reached only when the append returned instead of throwing.
      ADD_FAILURE() << "appended";
    } catch (const nex::TableError& e) {
      EXPECT_EQ(e.code(), code) << e.what();
      // Each fragment is searched for on its own, so the order of the mentions does not matter,
      // only that each one appears.
      for (const auto& m : mentions) EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << e.what();
    }
    // This runs whether or not the append threw, so an append that succeeded is reported twice:
    // once above and once as a changed file.
    EXPECT_EQ(format_test::ReadFile(path), before) << "a refused append changed the table";
  }
  format_test::TempDir dir_;
};

TEST_F(TableApi, NewTableIsEmptyAndSound) {
  const std::string path = Create(Orders());
  nex::Table table(path);
  // A new table has no records, and its autoincrement counter starts at 1.
  EXPECT_EQ(table.recordCount(), 0u);
  EXPECT_EQ(table.nextAutoInc(), 1u);
  EXPECT_TRUE(table.headerProblems().empty());
  EXPECT_TRUE(ScanRows(table).empty());
  EXPECT_EQ(table.lookup({"1"}), std::nullopt);
  format_test::ExpectSameStructure(table.structure(), Orders());
  const tambril::TableFigures f = table.figures();
  EXPECT_EQ(f.fields, 6);
  // Orders declares one secondary index, yet the count is 2 because the primary key counts as an
  // index as well.
  EXPECT_EQ(f.indexes, 2);
  // The two validity checks are the qty check and the status default.
  EXPECT_EQ(f.validities, 2);
  EXPECT_EQ(f.recordSize, tambril::LayoutOf(Orders().fields).recordSize);
  format_test::ExpectSoundBlocks(path, tambril::TableReader(path).header());
}

TEST_F(TableApi, CreateRefusesAnExistingPath) {
  const std::string table = Create(Orders());
  const std::string other = dir_.file("notes.txt");
  format_test::WriteFile(other, Bytes{'h', 'i', '\n'});
  // Both an existing table and a file that is not a table must be left byte for byte as they were.
  for (const std::string& path : {table, other}) {
    SCOPED_TRACE(path);
    const Bytes before = format_test::ReadFile(path);
    EXPECT_THROW(nex::CreateTable(path, Orders()), nex::TableError);
    EXPECT_EQ(format_test::ReadFile(path), before);
  }
  // No temporary file is left behind.
  std::size_t files = 0;
  // After both refusals the directory should hold exactly the table and notes.txt, which shows
  // that no failed create left a temporary file.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(table).parent_path()))
    ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(TableApi, AppendsAreScannedInPrimaryKeyOrderAndMerge) {
  const std::string path = Create(Orders());
  // The three records are given out of key order, and two of them leave status empty so that the
  // default fills it.
  EXPECT_EQ(nex::AppendRecords(path, Records(Orders(), {{"50", "Eve", "e@x", "5", "", "1.50"},
                                                         {"-3", "Bob", "b@x", "1", "paid", ""},
                                                         {"7", "Dan", "", "100", "", "0.05"}})),
            3u);
  // The table's identity is taken before the second append, so the check further down shows that
  // an append keeps it.
  const std::uint64_t tableId = tambril::TableReader(path).header().tableId;
  {
    nex::Table table(path);
    // Scan order is primary-key order: -3, 7, 50. Empty statuses read back as "new", and Bob's
    // explicit "paid" stays.
    EXPECT_EQ(ScanRows(table), (Rows{{"-3", "Bob", "b@x", "1", "paid", ""},
                                     {"7", "Dan", "", "100", "new", "0.05"},
                                     {"50", "Eve", "e@x", "5", "new", "1.50"}}));
  }
  // These rows give only four texts. -2147483648 is the smallest long and must merge ahead of
  // every earlier key.
  EXPECT_EQ(nex::AppendRecords(path, Records(Orders(), {{"8", "Fay", "f@x", "2"}, {"-2147483648", "Al", "", "3"}})),
            2u);
  nex::Table table(path);
  EXPECT_EQ(table.recordCount(), 5u);
  // Records from both batches interleave by key: 8 lands between 7 and 50, and the minimum lands
  // first.
  EXPECT_EQ(Column(ScanRows(table), 0), (std::vector<std::string>{"-2147483648", "-3", "7", "8", "50"}));
  EXPECT_EQ(tambril::TableReader(path).header().tableId, tableId) << "an append keeps the table's identity";
  format_test::ExpectSoundBlocks(path, tambril::TableReader(path).header());
}

// Records made for a field list the table no longer has (another process
// restructured it meanwhile) are refused whole, never put in the wrong fields.
TEST_F(TableApi, RecordsMadeForOtherFieldsAreRefused) {
  const std::string path = Create(Orders());
  const auto before = format_test::ReadFile(path);
  std::vector<tambril::Field> other = Orders().fields;
  // Swapping two names gives a field list that differs from the table's only by name, which is
  // still enough to refuse the append.
  std::swap(other[1].name, other[2].name);
  try {
    // The fourth argument is the field list the records were made for; it is compared with the
    // table's current fields before any record is written.
    nex::AppendRecords(path, Records(Orders(), {{"1", "Ann", "a@x", "1"}}), {}, &other);
    ADD_FAILURE() << "appended records made for other fields";
  } catch (const nex::TableError& e) {
    EXPECT_EQ(e.code(), nex::kInvalidParameter);
    EXPECT_NE(std::string(e.what()).find("fields changed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(format_test::ReadFile(path), before);
  const std::vector<tambril::Field> same = Orders().fields;
  // The same records with an unchanged field list are appended normally.
  EXPECT_EQ(nex::AppendRecords(path, Records(Orders(), {{"1", "Ann", "a@x", "1"}}), {}, &same), 1u);
}

TEST_F(TableApi, LookupByKeyText) {
  TableStructure s;
  s.fields = {F("region", FieldType::kAlpha, 10), F("n", FieldType::kShort), F("note", FieldType::kAlpha, 10)};
  // Two key fields make a compound key of region then n; lookup takes one text per key field.
  s.keyFields = 2;
  const std::string path = Create(s);
  nex::AppendRecords(path, Records(s, {{"north", "2", "a"}, {"north", "-1", "b"}, {"northeast", "2", "c"},
                                       {"south", "2", "d"}}));
  nex::Table table(path);
  auto note = [&](const std::vector<std::string>& key) -> std::string {
    auto r = table.lookup(key);
    // Field position 2 is note, the one non-key field, so each lookup reports which record it
    // found.
    return r ? nex::FieldText(s, table.layout(), r->data(), 2) : "(none)";
  };
  EXPECT_EQ(note({"north", "2"}), "a");
  EXPECT_EQ(note({"north", "-1"}), "b");
  EXPECT_EQ(note({"northeast", "2"}), "c");
  EXPECT_EQ(note({"south", "2"}), "d");
  EXPECT_EQ(note({"north", "3"}), "(none)");
  // Keys compare field by field, so "nort" is a different region and finds nothing, even though it
  // is a prefix of north.
  EXPECT_EQ(note({"nort", "2"}), "(none)");  // a prefix is another key
  EXPECT_EQ(note({"zzz", "2"}), "(none)");   // past the last key
  EXPECT_EQ(note({"a", "2"}), "(none)");     // before the first key
  // Three malformed keys: one text short, a non-number for the short n, and 40000, beyond the
  // short's -32768 to 32767 range. Each throws kInvalidParameter instead of returning nothing.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"north"}, {"north", "x"}, {"north", "40000"}}) {
    try {
      table.lookup(bad);
      ADD_FAILURE() << "looked up a malformed key";
    } catch (const nex::TableError& e) {
      EXPECT_EQ(e.code(), nex::kInvalidParameter) << e.what();
    }
  }
}

TEST_F(TableApi, DuplicateKeysAreRefusedNamingRecordAndValue) {
  struct Case {
    std::string what;
    Rows rows;
    std::vector<std::string> mentions;
  };
  const std::vector<Case> cases = {
      {"primary key already in the table", {{"3", "C", "", "1"}, {"2", "B2", "", "1"}},
       {"record 2", "duplicate primary key", "id = 2", "a record already in the table"}},
      {"primary key twice in the batch", {{"7", "G", "", "1"}, {"8", "H", "", "1"}, {"7", "G2", "", "1"}},
       {"record 3", "id = 7", "already held by record 1"}},
      {"unique index value already in the table", {{"9", "I", "a@x", "1"}},
       {"record 1", "unique index \"byEmail\"", "email = a@x"}},
      {"unique index value twice in the batch", {{"10", "J", "j@x", "1"}, {"11", "K", "j@x", "1"}},
       {"record 2", "unique index \"byEmail\"", "email = j@x", "record 1"}},
  };
  // All cases run against this one table; because a refused append leaves it untouched, no case
  // affects the next.
  const std::string path = CreateOrders({{"1", "A", "a@x", "1"}, {"2", "B", "", "1"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRefused(path, Records(Orders(), c.rows), nex::kDuplicateKey, c.mentions);
  }
  // An absent value is no value: any number of records may leave a unique field empty.
  EXPECT_EQ(nex::AppendRecords(path, Records(Orders(), {{"12", "L", "", "1"}, {"13", "M", "", "1"}})), 2u);
  // Two stored records plus the two just appended give 4.
  EXPECT_EQ(nex::Table(path).recordCount(), 4u);
}

// A table without a primary key still enforces its unique index against records already stored and
// within the batch.
TEST_F(TableApi, UniqueIndexOfATableWithoutKeyIsCheckedAgainstTheTable) {
  TableStructure s;
  s.fields = {F("word", FieldType::kAlpha, 8), F("n", FieldType::kLong)};
  s.indexes = {{"byWord", false, true, {0}}};
  const std::string path = Create(s);
  nex::AppendRecords(path, Records(s, {{"pear", "1"}, {"apple", "2"}}));
  ExpectRefused(path, Records(s, {{"fig", "3"}, {"pear", "4"}}), nex::kDuplicateKey,
                {"record 2", "unique index \"byWord\"", "word = pear", "a record already in the table"});
  ExpectRefused(path, Records(s, {{"fig", "3"}, {"fig", "4"}}), nex::kDuplicateKey,
                {"record 2", "word = fig", "already held by record 1"});
  // Two records with empty words both go in, since an absent value is no value for the unique
  // check.
  EXPECT_EQ(nex::AppendRecords(path, Records(s, {{"", "5"}, {"fig", "6"}, {"", "7"}})), 3u);
  // Without a key, scan returns records in insertion order, empty words included.
  EXPECT_EQ(Column(ScanRows(nex::Table(path)), 0), (std::vector<std::string>{"pear", "apple", "", "fig", ""}));
}

// An append rebuilds every index from the records it streams, so damage it
// would carry into the new table is refused instead, naming it, and the table
// stays as it was.
TEST_F(TableApi, AppendToADamagedTableIsRefused) {
  struct Case {
    std::string what;
    // The two pointers are the first and second record slots of the first data block; each case
    // alters them in place.
    std::function<void(std::uint8_t* first, std::uint8_t* second)> harm;  // two records of one data block
    std::vector<std::string> mentions;
  };
  const tambril::RecordLayout layout = tambril::LayoutOf(Orders().fields);
  // The email field's byte offset within a record; 40 bytes from it cover the field's storage.
  const std::size_t email = layout.offsets[2];
  const std::vector<Case> cases = {
      {"records out of key order",
       [&](std::uint8_t* a, std::uint8_t* b) { std::swap_ranges(a, a + layout.recordSize, b); },
       {"primary-key order", "verify and rebuild"}},
      {"two records share a unique value",
       [&](std::uint8_t* a, std::uint8_t* b) { std::copy(a + email, a + email + 40, b + email); },
       {"unique index \"byEmail\"", "verify and rebuild"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case builds its own table, which is removed at the end of the loop, so the file count
    // below expects only it.
    const std::string path = CreateOrders({{"1", "A", "a@x", "1"}, {"2", "B", "b@x", "1"}, {"3", "C", "c@x", "1"}});
    const tambril::TableHeader h = tambril::TableReader(path).header();
    Bytes file = format_test::ReadFile(path);
    // Blocks are addressed by number; the first data block's byte offset is its number times the
    // table's block size.
    std::uint8_t* block = file.data() + static_cast<std::size_t>(h.firstData) * h.structure.blockSize;
    // The first record slot begins one byte past the block header.
    std::uint8_t* first = block + tambril::kBlockHeaderSize + 1;
    // The second record is one slot further on; slot size depends on record size and table level.
    c.harm(first, first + tambril::SlotBytes(layout.recordSize, h.tableLevel));
    // The block is resealed after the edit, so the refusal comes from the order and uniqueness
    // checks the mentions name.
    tambril::SealBlock(block, h.structure.blockSize);
    format_test::WriteFile(path, file);
    // Appending one valid record must fail with kTableCorrupt and the hint to verify and rebuild.
    ExpectRefused(path, Records(Orders(), {{"9", "Z", "z@x", "1"}}), nex::kTableCorrupt, c.mentions);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
      ++files;
    EXPECT_EQ(files, 1u) << "a temporary file was left behind";
    std::filesystem::remove(path);
  }
}

TEST_F(TableApi, InvalidRecordsAreRefusedNamingTheField) {
  struct Case {
    std::string what;
    Rows rows;
    nex::Result code;
    std::vector<std::string> mentions;
  };
  const std::vector<Case> cases = {
      {"required field absent", {{"5", "E", "", "2"}, {"6", "F", "", ""}}, nex::kValidityCheckFailed,
       {"record 2", "\"qty\"", "required"}},
      {"below the minimum", {{"5", "E", "", "0"}}, nex::kValidityCheckFailed, {"record 1", "\"qty\"", "below", "1"}},
      {"above the maximum", {{"5", "E", "", "101"}}, nex::kValidityCheckFailed, {"\"qty\"", "above", "100"}},
      {"primary key field absent", {{"", "E", "", "3"}}, nex::kValidityCheckFailed, {"\"id\"", "primary key"}},
  };
  const std::string path = CreateOrders({{"1", "A", "", "1"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRefused(path, Records(Orders(), c.rows), c.code, c.mentions);
  }
  // A value that breaks the format's own rules: text with bytes after its end.
  tambril::RecordSet raw = Records(Orders(), {{"5", "Eve", "", "2"}});
  // "Eve" takes 3 bytes and a zero; setting the byte at offset 5 puts a nonzero byte after the
  // text's end, which breaks the text rule.
  raw.at(0)[tambril::LayoutOf(Orders().fields).offsets[1] + 5] = 'x';
  ExpectRefused(path, raw, nex::kInvalidParameter, {"record 1", "\"customer\""});
  // The caller's own names for the records.
  ExpectRefused(path, Records(Orders(), {{"5", "E", "", "1"}, {"6", "F", "", "0"}}), nex::kValidityCheckFailed,
                {"line 3", "\"qty\""}, [](std::size_t i) { return "line " + std::to_string(i + 2); });
  // Records of another layout.
  ExpectRefused(path, tambril::RecordSet(3), nex::kInvalidParameter, {"record size"});
}

TEST_F(TableApi, DefaultsFillAbsentFieldsOnly) {
  // The first row gives status as empty and gets the default; the second gives "held", which is
  // kept.
  const std::string path = CreateOrders({{"1", "A", "", "1", ""}, {"2", "B", "", "1", "held"}});
  EXPECT_EQ(Column(ScanRows(nex::Table(path)), 4), (std::vector<std::string>{"new", "held"}));
}

TEST_F(TableApi, AutoIncrementAssignsAndMovesPastExplicitValues) {
  TableStructure s;
  s.fields = {F("n", FieldType::kAutoInc), F("note", FieldType::kAlpha, 10)};
  s.keyFields = 1;
  const std::string path = Create(s);
  struct Step {
    Rows rows;
    std::vector<std::string> numbers;  // all of n after the step, in key order
    std::uint32_t next;
  };
  const std::vector<Step> steps = {
      {{{"", "a"}, {"", "b"}, {"", "c"}}, {"1", "2", "3"}, 4},
      {{{"", "d"}, {"10", "e"}, {"", "f"}}, {"1", "2", "3", "4", "10", "11"}, 12},
      {{{"5", "g"}}, {"1", "2", "3", "4", "5", "10", "11"}, 12},  // a value below the counter leaves it
  };
  for (const auto& step : steps) {
    nex::AppendRecords(path, Records(s, step.rows));
    nex::Table table(path);
    EXPECT_EQ(Column(ScanRows(table), 0), step.numbers);
    EXPECT_EQ(table.nextAutoInc(), step.next);
  }
  // A refused append spends no numbers.
  ExpectRefused(path, Records(s, {{"", "h"}, {"11", "dup"}}), nex::kDuplicateKey, {"n = 11"});
  // The refused batch leaves the counter at 12, so the next blank below receives 12.
  EXPECT_EQ(nex::Table(path).nextAutoInc(), 12u);
  nex::AppendRecords(path, Records(s, {{"", "i"}}));
  EXPECT_EQ(nex::Table(path).lookup({"12"}).has_value(), true);
  // The largest value leaves nothing to assign.
  nex::AppendRecords(path, Records(s, {{"2147483647", "max"}}));
  EXPECT_EQ(nex::Table(path).nextAutoInc(), 0x80000000u);
  // With the counter past the range, a blank n is refused as used up.
  ExpectRefused(path, Records(s, {{"", "j"}}), nex::kInvalidParameter, {"record 1", "\"n\"", "used up"});
}

TEST_F(TableApi, TableWithoutKeyKeepsInsertionOrder) {
  TableStructure s;
  s.fields = {F("word", FieldType::kAlpha, 8), F("n", FieldType::kLong)};
  const std::string path = Create(s);
  nex::AppendRecords(path, Records(s, {{"pear", "3"}, {"apple", "1"}, {"fig", "2"}}));
  // Without a key nothing is checked for repeats, and the new records follow the earlier ones.
  nex::AppendRecords(path, Records(s, {{"apple", "1"}, {"date", "0"}}));  // repeats are allowed
  nex::Table table(path);
  EXPECT_EQ(Column(ScanRows(table), 0), (std::vector<std::string>{"pear", "apple", "fig", "apple", "date"}));
  // A keyless table with no secondary indexes counts no index at all.
  EXPECT_EQ(table.figures().indexes, 0);
  EXPECT_THROW(table.lookup({"pear"}), nex::TableError);
}

TEST_F(TableApi, LookupWithoutKeyIsRefused) {
  TableStructure s;
  s.fields = {F("word", FieldType::kAlpha, 8)};
  const std::string path = Create(s);
  nex::Table table(path);
  try {
    // An empty key is refused because the table has no key, not because the key is short.
    table.lookup({});
    ADD_FAILURE() << "looked up a key in a table without one";
  } catch (const nex::TableError& e) {
    EXPECT_EQ(e.code(), nex::kInvalidParameter) << e.what();
  }
}

TEST_F(TableApi, FiguresMatchTheStructure) {
  TableStructure s = Orders();
  // A second secondary index, this one not unique, brings the total to 3 with the primary.
  s.indexes.push_back({"byCustomer", false, false, {1}});
  s.references = {{"toCustomer", {1}, "customers.db", {"name"}}};
  s.auxPasswords = {{"reader", tambril::kRightRead, nex::HashPassword("figures")}};
  // The block size set at creation is reported back by figures and checked below.
  s.blockSize = 32768;
  s.codePage = 1252;
  s.restructureVersion = 2;
  const std::string path = Create(s);
  nex::Table table(path);
  const tambril::TableFigures f = table.figures();
  EXPECT_EQ(f.fields, 6);
  EXPECT_EQ(f.recordSize, tambril::LayoutOf(s.fields).recordSize);
  // Every structure figure comes from the stored header and must match what was created.
  EXPECT_EQ(f.indexes, 3);  // the primary index and two secondary ones
  EXPECT_EQ(f.validities, 2);
  EXPECT_EQ(f.references, 1);
  EXPECT_EQ(f.restructureVersion, 2);
  EXPECT_EQ(f.auxPasswords, 1);
  EXPECT_EQ(f.codePage, 1252);
  EXPECT_EQ(f.blockSize, 32768);
  EXPECT_EQ(f.tableLevel, tambril::kTableLevel);
  format_test::ExpectSameStructure(table.structure(), s);
}

// 1,000 records at every block size: id is the key, name a wide unique index
// (deep trees at small blocks), grp a non-unique index whose runs of equal
// keys cross leaf boundaries.
class ThousandRows : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ThousandRows, RoundTrip) {
  const std::uint32_t bs = GetParam();
  TableStructure s;
  s.fields = {F("id", FieldType::kLong), F("name", FieldType::kAlpha, 100), F("grp", FieldType::kShort),
              F("amount", FieldType::kMoney), F("day", FieldType::kDate)};
  s.keyFields = 1;
  s.indexes = {{"byName", false, true, {1}}, {"byGroup", false, false, {2}}};
  s.blockSize = bs;
  constexpr int kRows = 1000;
  // Ids are 3k-1500 for k 0 to 999, so they run from -1500 to 1497 in steps of 3 and increase with
  // k.
  auto idOf = [](int k) { return k * 3 - 1500; };  // the k-th smallest id
  auto rowOf = [&](int k) {
    Bytes day(4);
    tambril::PutU32(day.data(), static_cast<std::uint32_t>(tambril::DaysFromCivil(2000, 1, 1) + k));
    // Since 7 and 1000 share no factor, (k*7+13)%1000 gives each k a different name, so byName
    // stays unique. Groups k%7-3 run from -3 to 3.
    return std::vector<std::string>{std::to_string(idOf(k)), "name-" + std::to_string((k * 7 + 13) % kRows),
                                    std::to_string(k % 7 - 3), std::to_string(k * 125 - 60000) + ".25",
                                    format_test::Text(s.fields[4], day.data())};
  };
  Rows first, second;
  // 389 and 1000 share no factor, so i*389%1000 visits each k once in scrambled order; even i go
  // to the first batch and odd i to the second (i=1 gives k=389, second batch).
  for (int i = 0; i < kRows; ++i) (i % 2 ? second : first).push_back(rowOf(i * 389 % kRows));  // shuffled

  format_test::TempDir dir;
  const std::string path = dir.file("big.db");
  nex::CreateTable(path, s);
  nex::AppendRecords(path, Records(s, first));
  nex::AppendRecords(path, Records(s, second));

  nex::Table table(path);
  EXPECT_EQ(table.figures().blockSize, bs);
  EXPECT_EQ(table.recordCount(), static_cast<std::uint64_t>(kRows));
  const Rows rows = ScanRows(table);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
  // Ids increase with k, so scan position k must hold rowOf(k).
  for (int k = 0; k < kRows; ++k) ASSERT_EQ(rows[k], rowOf(k)) << "scan position " << k;

  for (int k = 0; k < kRows; ++k) {
    auto r = table.lookup({std::to_string(idOf(k))});
    ASSERT_TRUE(r.has_value()) << "id " << idOf(k);
    ASSERT_EQ(format_test::RowText(s, table.layout(), r->data()), rowOf(k));
  }
  // These probes fall below the first id, in gaps between ids (-1499 and 1 are not 3k-1500), or
  // past the last id.
  for (int missing : {-1501, -1499, 1, 1500, 9999}) EXPECT_EQ(table.lookup({std::to_string(missing)}), std::nullopt);

  tambril::TableReader reader(path);
  const auto indexes = tambril::AllIndexes(s);
  // Builds the encoded key of one index from a row; only that index's fields need values, so the
  // rest are left blank.
  auto keyOf = [&](std::size_t index, const std::vector<std::string>& row) {
    tambril::RecordSet one = Records(s, {row});
    Bytes key(tambril::KeyBytes(s, indexes[index]));
    tambril::EncodeIndexKey(s, reader.layout(), indexes[index], one.at(0), key.data());
    return key;
  };
  for (int k = 0; k < kRows; ++k) {
    const std::vector<std::string> probe = {"", rowOf(k)[1]};
    // Index 1 of AllIndexes is byName, following the primary at 0; every name must lead back to
    // its own row.
    auto r = reader.lookup(1, keyOf(1, probe).data());
    ASSERT_TRUE(r.has_value()) << probe[1];
    ASSERT_EQ(format_test::RowText(s, reader.layout(), r->data()), rowOf(k));
  }
  // Names run from name-0 to name-999, so name-1000 is absent.
  EXPECT_EQ(reader.lookup(1, keyOf(1, {"", "name-1000"}).data()), std::nullopt);
  // A non-unique index finds the first record with the key: lowest id of the group.
  for (int g = -3; g <= 3; ++g) {
    auto r = reader.lookup(2, keyOf(2, {"", "", std::to_string(g)}).data());
    ASSERT_TRUE(r.has_value()) << "group " << g;
    EXPECT_EQ(format_test::RowText(s, reader.layout(), r->data()), rowOf(g + 3)) << "group " << g;
  }
  EXPECT_EQ(reader.lookup(2, keyOf(2, {"", "", "4"}).data()), std::nullopt);

  const tambril::TableHeader& h = reader.header();
  // Three trees: the primary key and the two secondary indexes.
  ASSERT_EQ(h.trees.size(), 3u);
  // At 1024-byte blocks, 1000 entries exceed one leaf for every index, so each tree must have more
  // than one level.
  if (bs == 1024) {
    for (std::size_t i = 0; i < h.trees.size(); ++i) EXPECT_GT(h.trees[i].height, 1) << "index " << i;
  }
  format_test::ExpectSoundBlocks(path, h);
}

// One instance runs for each block size in kBlockSizes, named by that size.
INSTANTIATE_TEST_SUITE_P(BlockSizes, ThousandRows, ::testing::ValuesIn(tambril::kBlockSizes),
                         [](const auto& p) { return std::to_string(p.param); });

}  // namespace
