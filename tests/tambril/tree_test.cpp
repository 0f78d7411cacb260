// Index trees written by the writer and searched by the reader, at the record
// counts where the tree changes shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format_test_support.h"
#include "tambril/btree.h"
#include "tambril/reader.h"
#include "tambril/writer.h"

namespace {

using format_test::Bytes;
using format_test::F;
using tambril::FieldType;
using tambril::TableStructure;

// id (even numbers 0, 2, 4, ...) is the key; same holds one value for every record.
TableStructure Evens() {
  TableStructure s;
  s.fields = {F("id", FieldType::kLong), F("same", FieldType::kShort)};
  s.keyFields = 1;
  s.indexes = {{"bySame", false, false, {1}}};
  s.blockSize = 1024;
  return s;
}

Bytes KeyFor(const TableStructure& s, const tambril::Index& index, const std::vector<std::string>& row) {
  tambril::RecordSet one = format_test::Records(s, {row});
  Bytes key(tambril::KeyBytes(s, index));
  tambril::EncodeIndexKey(s, tambril::LayoutOf(s.fields), index, one.at(0), key.data());
  return key;
}

TEST(IndexTree, LevelsFollowTheBlockCapacity) {
  // 1024-byte blocks, 5-byte keys: 89 leaf entries or 65 interior entries a block.
  const std::size_t leafCap = tambril::PayloadBytes(1024) / tambril::LeafEntryBytes(5);
  const std::size_t innerCap = tambril::PayloadBytes(1024) / tambril::InteriorEntryBytes(5);
  ASSERT_EQ(leafCap, 89u);
  ASSERT_EQ(innerCap, 65u);
  using Levels = std::vector<std::uint32_t>;
  EXPECT_EQ(tambril::TreeLevels(0, 5, 1024), Levels{});
  EXPECT_EQ(tambril::TreeLevels(1, 5, 1024), Levels{1});
  EXPECT_EQ(tambril::TreeLevels(89, 5, 1024), Levels{1});
  EXPECT_EQ(tambril::TreeLevels(90, 5, 1024), (Levels{2, 1}));
  EXPECT_EQ(tambril::TreeLevels(89 * 65, 5, 1024), (Levels{65, 1}));
  EXPECT_EQ(tambril::TreeLevels(89 * 65 + 1, 5, 1024), (Levels{66, 2, 1}));
}

class TreeShapes : public ::testing::TestWithParam<std::uint32_t> {};

// Every key is found, every gap between keys is not, and a non-unique index
// whose entries all share one key finds the first record.
TEST_P(TreeShapes, EveryKeyFoundAndNoOther) {
  const std::uint32_t n = GetParam();
  const TableStructure s = Evens();
  std::vector<std::vector<std::string>> rows;
  for (std::uint32_t i = 0; i < n; ++i) rows.push_back({std::to_string(2 * i), "7"});
  format_test::TempDir dir;
  const std::string path = dir.file("evens.db");
  tambril::WriteTable(path, s, format_test::Records(s, rows), tambril::WriteOptions{});

  tambril::TableReader reader(path);
  const auto indexes = tambril::AllIndexes(s);
  const auto levels = tambril::TreeLevels(n, tambril::KeyBytes(s, indexes[0]), s.blockSize);
  EXPECT_EQ(reader.header().trees[0].height, levels.size());
  format_test::ExpectSoundBlocks(path, reader.header());
  for (std::uint32_t i = 0; i < n; ++i) {
    auto r = reader.lookup(0, KeyFor(s, indexes[0], {std::to_string(2 * i)}).data());
    ASSERT_TRUE(r.has_value()) << "id " << 2 * i;
    ASSERT_EQ(format_test::RowText(s, reader.layout(), r->data())[0], std::to_string(2 * i));
    ASSERT_EQ(reader.lookup(0, KeyFor(s, indexes[0], {std::to_string(2 * i + 1)}).data()), std::nullopt)
        << "id " << 2 * i + 1;
  }
  EXPECT_EQ(reader.lookup(0, KeyFor(s, indexes[0], {"-1"}).data()), std::nullopt);

  auto first = reader.lookup(1, KeyFor(s, indexes[1], {"", "7"}).data());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(format_test::RowText(s, reader.layout(), first->data())[0], "0");
  EXPECT_EQ(reader.lookup(1, KeyFor(s, indexes[1], {"", "6"}).data()), std::nullopt);
  EXPECT_EQ(reader.lookup(1, KeyFor(s, indexes[1], {"", "8"}).data()), std::nullopt);
}

// One leaf; one leaf full; two leaves; a full two-level tree; the first
// three-level tree.
INSTANTIATE_TEST_SUITE_P(RecordCounts, TreeShapes, ::testing::Values(1u, 89u, 90u, 89u * 65u, 89u * 65u + 1u),
                         [](const auto& p) { return std::to_string(p.param); });

}  // namespace
