// ValidateStructure: every refused structure is named in the message, and a
// structure it accepts must make a table that reads back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "format_test_support.h"
#include "nex/table.h"
#include "tambril/error.h"
#include "tambril/reader.h"
#include "tambril/structure.h"
#include "tambril/value.h"

namespace {

using format_test::F;
using format_test::Stored;
using tambril::FieldType;
using tambril::TableStructure;

// A valid structure with five fields, two secondary indexes, a check, a reference and a password.
// Each bad case changes one thing in it. The literal hash is only a string here; the "password
// without a hash" case clears it.
TableStructure Base() {
  TableStructure s;
  s.fields = {F("id", FieldType::kLong), F("name", FieldType::kAlpha, 20), F("amount", FieldType::kMoney),
              F("code", FieldType::kAlpha, 10), F("when", FieldType::kDate)};
  s.keyFields = 1;
  s.indexes = {{"byName", false, true, {1}}, {"byWhen", false, false, {4}}};
  tambril::ValidityCheck amount;
  amount.field = 2;
  amount.minimum = Stored(s.fields[2], "0");
  amount.maximum = Stored(s.fields[2], "1000");
  s.checks = {amount};
  s.references = {{"toOwner", {3}, "owners.db", {"code"}}};
  s.auxPasswords = {{"reader", tambril::kRightRead, "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA"}};
  return s;
}

// One structure change with the message fragments it must produce; both test groups below reuse
// it.
struct Bad {
  std::string what;
  std::function<void(TableStructure&)> damage;
  // Every fragment must appear in the message. Where a test accepts the structure, this is not
  // checked.
  std::vector<std::string> mentions;  // fragments the message must hold
};

TEST(ValidateStructure, AcceptsTheBaseStructure) { EXPECT_NO_THROW(tambril::ValidateStructure(Base())); }

// Each case changes a fresh Base. Positions in messages are one-based: the sixth field, with an
// empty name, is "field 6", and index field {9} is "field number 10".
TEST(ValidateStructure, RefusesEachBadStructureNamingTheCulprit) {
  const std::vector<Bad> cases = {
      {"no fields", [](TableStructure& s) { s = TableStructure{}; }, {"at least one field"}},
      {"duplicate field name, other case",
       [](TableStructure& s) { s.fields.push_back(F("NAME", FieldType::kShort)); },
       {"\"NAME\"", "named twice"}},
      {"name of 32 bytes",
       [](TableStructure& s) { s.fields.push_back(F(std::string(32, 'q'), FieldType::kShort)); },
       {std::string(32, 'q'), "longer than 31"}},
      {"empty field name", [](TableStructure& s) { s.fields.push_back(F("", FieldType::kShort)); },
       {"field 6", "empty"}},
      {"alpha(0)", [](TableStructure& s) { s.fields.push_back(F("blank", FieldType::kAlpha, 0)); },
       {"\"blank\"", "size 0"}},
      {"bytes(256)", [](TableStructure& s) { s.fields.push_back(F("blob", FieldType::kBytes, 256)); },
       {"\"blob\"", "size 256"}},
      {"sized long", [](TableStructure& s) { s.fields[0].size = 4; }, {"\"id\"", "size 4"}},
      {"unknown type", [](TableStructure& s) { s.fields[4].type = static_cast<FieldType>(99); },
       {"\"when\"", "unknown type"}},
      {"block size 3000", [](TableStructure& s) { s.blockSize = 3000; }, {"block size 3000"}},
      {"block size 65536", [](TableStructure& s) { s.blockSize = 65536; }, {"block size 65536"}},
      {"record too big for 1024-byte blocks",
       [](TableStructure& s) {
         // Four alpha(255) fields on top of Base's fields make a record too big for a 1024-byte
         // block.
         s.blockSize = 1024;
         for (const char* n : {"w1", "w2", "w3", "w4"}) s.fields.push_back(F(n, FieldType::kAlpha, 255));
       },
       {"record size", "1024-byte block"}},
      {"primary key too long for the block",
       [](TableStructure& s) {
         s.blockSize = 1024;
         // Two alpha(255) key fields, which the message is expected to report as 512 bytes.
         s.fields = {F("k1", FieldType::kAlpha, 255), F("k2", FieldType::kAlpha, 255)};
         s.keyFields = 2;
         // The indexes, checks and reference are cleared because they refer to Base's fields,
         // which are replaced here. Only the key length is left to refuse.
         s.indexes.clear();
         s.checks.clear();
         s.references.clear();
       },
       {"primary key", "512 bytes", "1024-byte block"}},
      {"secondary key too long for the block",
       [](TableStructure& s) {
         s.blockSize = 1024;
         s.fields.push_back(F("w1", FieldType::kAlpha, 255));
         s.fields.push_back(F("w2", FieldType::kAlpha, 255));
         // Fields 5 and 6 are the new w1 and w2, so this secondary key takes two alpha(255)
         // fields.
         s.indexes.push_back({"wide", false, false, {5, 6}});
       },
       {"index \"wide\"", "too long"}},
      {"more key fields than fields", [](TableStructure& s) { s.keyFields = 6; }, {"key fields"}},
      {"index on a missing field", [](TableStructure& s) { s.indexes.push_back({"byGhost", false, false, {9}}); },
       {"index \"byGhost\"", "field number 10"}},
      {"index naming a field twice", [](TableStructure& s) { s.indexes.push_back({"twice", false, false, {1, 1}}); },
       {"index \"twice\"", "twice"}},
      {"index with no fields", [](TableStructure& s) { s.indexes.push_back({"none", false, false, {}}); },
       {"index \"none\"", "no field"}},
      {"duplicate index name, other case",
       [](TableStructure& s) { s.indexes.push_back({"BYNAME", false, false, {3}}); },
       {"index \"BYNAME\"", "named twice"}},
      {"reference field count differs from master field count",
       [](TableStructure& s) { s.references[0].masterFields.push_back("extra"); },
       {"reference \"toOwner\"", "1 fields but 2 master fields"}},
      {"reference without a master table", [](TableStructure& s) { s.references[0].masterTable.clear(); },
       {"reference \"toOwner\"", "master table"}},
      {"validity value of the wrong width",
       [](TableStructure& s) { s.checks[0].maximum = format_test::Bytes(4, 0); },
       {"\"amount\"", "wrong width"}},
      {"two checks on one field", [](TableStructure& s) { s.checks.push_back(s.checks[0]); },
       {"\"amount\"", "two validity checks"}},
      {"a check that checks nothing",
       [](TableStructure& s) {
         tambril::ValidityCheck c;
         c.field = 1;
         s.checks.push_back(c);
       },
       {"\"name\"", "checks nothing"}},
      {"check on a missing field",
       [](TableStructure& s) {
         tambril::ValidityCheck c;
         c.field = 40;
         // Setting required keeps this from being "checks nothing"; only the missing field 40 is
         // left to refuse.
         c.required = true;
         s.checks.push_back(c);
       },
       {"does not exist"}},
      {"password without rights", [](TableStructure& s) { s.auxPasswords[0].rights = 0; },
       {"auxiliary password \"reader\"", "rights"}},
      {"password without a hash", [](TableStructure& s) { s.auxPasswords[0].hash.clear(); },
       {"auxiliary password \"reader\"", "hash"}},
  };
  // Each case must be refused with kInvalidArgument, and accepting one counts as a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableStructure s = Base();
    c.damage(s);
    try {
      tambril::ValidateStructure(s);
      ADD_FAILURE() << "accepted";
    } catch (const tambril::Error& e) {
      EXPECT_EQ(e.kind(), tambril::ErrorKind::kInvalidArgument);
      for (const auto& m : c.mentions) EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << e.what();
    }
  }
}

TEST(ValidateStructure, RefusedStructureMakesNoFile) {
  format_test::TempDir dir;
  TableStructure s = Base();
  // Block size 3000 is refused, as in the "block size 3000" case above.
  s.blockSize = 3000;
  const std::string path = dir.file("bad.db");
  try {
    // The same refusal through nex arrives as kInvalidParameter and still names the bad size.
    nex::CreateTable(path, s);
    ADD_FAILURE() << "created";
  } catch (const nex::TableError& e) {
    EXPECT_EQ(e.code(), nex::kInvalidParameter);
    EXPECT_NE(std::string(e.what()).find("3000"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // The refused create must leave nothing behind, not even a partial file, in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(path).parent_path()));
}

// A structure ValidateStructure accepts must give a table that opens again;
// the header decoder's rules on structures may not be stricter than it.
TEST(ValidateStructure, AcceptedStructuresReadBack) {
  // Each of these structures may be accepted or refused. A refusal must name the culprit, and an
  // acceptance must produce a table that opens again.
  const std::vector<Bad> cases = {
      {"a secondary index marked primary",
       [](TableStructure& s) { s.indexes.push_back({"fake", true, true, {3}}); }, {"fake"}},
      {"minimum above maximum",
       [](TableStructure& s) {
         s.checks[0].minimum = Stored(s.fields[2], "5");
         s.checks[0].maximum = Stored(s.fields[2], "1");
       },
       {"\"amount\""}},
      {"default outside minimum and maximum",
       [](TableStructure& s) { s.checks[0].defaultValue = Stored(s.fields[2], "2000"); }, {"\"amount\""}},
      {"restructure version 0", [](TableStructure& s) { s.restructureVersion = 0; }, {"restructure version"}},
      {"a default that is no valid stored value",
       [](TableStructure& s) {
         s.fields.push_back(F("flag", FieldType::kLogical));
         tambril::ValidityCheck c;
         c.field = 5;
         // A single byte of value 2 as the flag's default, which the case name calls no valid
         // stored value.
         c.defaultValue = format_test::Bytes{2};
         s.checks.push_back(c);
       },
       {"\"flag\""}},
  };
  format_test::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableStructure s = Base();
    c.damage(s);
    bool accepted = true;
    try {
      tambril::ValidateStructure(s);
    } catch (const tambril::Error& e) {
      accepted = false;
      for (const auto& m : c.mentions) EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << e.what();
    }
    // Refused structures stop here, because only accepted ones must read back.
    if (!accepted) continue;
    // A numbered path for each accepted case, so no table is written over another.
    const std::string path = dir.file("t" + std::to_string(++n) + ".db");
    nex::CreateTable(path, s);
    EXPECT_NO_THROW(tambril::TableReader reader(path)) << "an accepted structure made an unreadable table";
  }
}

TEST(StructureFacts, TypeSpellingsParseBack) {
  // Sizes 1 and 255 test both ends of the sized types; the other types carry no size.
  for (const auto& f : {F("", FieldType::kAlpha, 1), F("", FieldType::kAlpha, 255), F("", FieldType::kShort),
                        F("", FieldType::kLong), F("", FieldType::kAutoInc), F("", FieldType::kNumber),
                        F("", FieldType::kMoney), F("", FieldType::kDate), F("", FieldType::kTime),
                        F("", FieldType::kTimestamp), F("", FieldType::kLogical), F("", FieldType::kBytes, 1),
                        F("", FieldType::kBytes, 255)}) {
    const std::string spelling = tambril::TypeSpelling(f);
    auto parsed = tambril::ParseType(spelling);
    ASSERT_TRUE(parsed.has_value()) << spelling;
    EXPECT_EQ(parsed->type, f.type) << spelling;
    EXPECT_EQ(parsed->size, f.size) << spelling;
  }
  // Sizes outside 1 to 255, a missing size, a size on a fixed type, an unknown name and an
  // unclosed bracket must all fail to parse.
  for (const char* bad : {"alpha(0)", "alpha(256)", "alpha", "bytes()", "long(4)", "text", "alpha(1"})
    EXPECT_FALSE(tambril::ParseType(bad).has_value()) << bad;
}

TEST(StructureFacts, LayoutIsBitmapThenFieldsInOrder) {
  const std::vector<tambril::Field> fields = {F("a", FieldType::kAlpha, 3), F("b", FieldType::kShort),
                                              F("c", FieldType::kBytes, 4), F("d", FieldType::kLogical),
                                              F("e", FieldType::kLong), F("f", FieldType::kNumber),
                                              F("g", FieldType::kMoney), F("h", FieldType::kDate),
                                              F("i", FieldType::kTime)};
  const tambril::RecordLayout layout = tambril::LayoutOf(fields);
  EXPECT_EQ(layout.bitmapBytes, 2);  // nine fields
  // Each offset is the previous one plus that field's width. The alpha(3) field at 2 ends at 5 and
  // the short ends at 7. bytes(4) takes 5 bytes, from 7 to 12, and the logical takes 1.
  EXPECT_EQ(layout.offsets, (std::vector<std::uint16_t>{2, 5, 7, 12, 13, 17, 25, 33, 37}));
  // The time field starts at 37 and is 4 bytes wide, giving a record size of 41.
  EXPECT_EQ(layout.recordSize, 41);
}

}  // namespace
