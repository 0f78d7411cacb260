/*
 * Checks that ParseStructure turns field, index and reference strings into a TableStructure. It
 * also checks that each malformed case below raises a SpecError whose message names the bad part.
 * The last test checks that ParseRights and RightsText convert between comma-separated right names
 * and bit masks.
 */
#include "cli/structure_spec.h"

#include <gtest/gtest.h>

namespace tambril::cli {
namespace {

TEST(StructureSpec, OptionsKeysIndexesAndReferences) {
  StructureSpec spec;
  spec.fields = {"Id:long:key", "Part:alpha(10):key", "Opens:time:min=06:00:00:max=20:30:00:required",
                 "Qty:short:default=1"};
  spec.indexes = {"ByOpens=Opens,Qty:unique", "ByQty=Qty"};
  spec.references = {"ToParts=Part:/data/parts.db:PartNo", "ToIds=Id:ids.db"};
  const TableStructure s = ParseStructure(spec);
  ASSERT_EQ(s.fields.size(), 4u);
  EXPECT_EQ(s.keyFields, 2);
  EXPECT_EQ(s.fields[1].size, 10);
  // Only the fields with min, max, required or default options get a check entry, so Opens is
  // checks[0] and Qty is checks[1].
  ASSERT_EQ(s.checks.size(), 2u);
  EXPECT_TRUE(s.checks[0].required);
  EXPECT_TRUE(s.checks[0].minimum && s.checks[0].maximum);
  EXPECT_TRUE(s.checks[1].defaultValue);
  ASSERT_EQ(s.indexes.size(), 2u);
  EXPECT_TRUE(s.indexes[0].unique);
  // Index fields are zero-based field positions: Opens is 2 and Qty is 3.
  EXPECT_EQ(s.indexes[0].fields, (std::vector<std::uint16_t>{2, 3}));
  EXPECT_FALSE(s.indexes[1].unique);
  EXPECT_EQ(s.references[0].masterTable, "/data/parts.db");
  EXPECT_EQ(s.references[0].masterFields, std::vector<std::string>{"PartNo"});
  // With no master field given, the reference uses its own field name, Id.
  EXPECT_EQ(s.references[1].masterFields, std::vector<std::string>{"Id"});
}

TEST(StructureSpec, ErrorsNameTheArgument) {
  struct Case {
    std::vector<std::string> fields, indexes;
    const char* expected;
  } cases[] = {
      {{"Id"}, {}, "field \"Id\": expected NAME:TYPE"},
      {{"Id:integer"}, {}, "unknown type \"integer\""},
      {{"Id:alpha(256)"}, {}, "unknown type"},
      {{"A:long", "Id:long:key"}, {}, "key fields must be the leading fields"},
      {{"Id:long:unique"}, {}, "unknown option \"unique\""},
      {{"D:date:min=2020-13-01"}, {}, "min"},
      {{"Id:long"}, {"ByX=X"}, "no field named \"X\""},
      {{"Id:long"}, {"ByX"}, "expected NAME=FIELD"},
  };
  for (const Case& c : cases) {
    StructureSpec spec;
    spec.fields = c.fields;
    spec.indexes = c.indexes;
    try {
      ParseStructure(spec);
      // Reaching here means nothing was thrown; the expected text identifies the case.
      ADD_FAILURE() << c.expected;
    } catch (const SpecError& e) {
      // A substring match, so a case may give only part of the message.
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(StructureSpec, Rights) {
  EXPECT_EQ(ParseRights("read,insert"), kRightRead | kRightInsert);
  EXPECT_EQ(ParseRights("ALL"), kRightsAll);
  EXPECT_EQ(RightsText(kRightRead | kRightDelete), "read,delete");
  EXPECT_THROW(ParseRights("read,fly"), SpecError);
}

}  // namespace
}  // namespace tambril::cli
