// The bounded-memory sorter: whatever the keys look like (few distinct
// values, many, all equal, already in order, longer than the part held in a
// sort key) and whatever the budget, it gives every item back once, ordered
// by its compared bytes and, among equal ones, in the order they came; and
// a second reading gives the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tambril/sorter.h"
#include "tests/support/library_session.h"

namespace mendwell::testing {
namespace {

using Item = std::vector<std::uint8_t>;

// How the keys of a case are drawn: item k gets key number key(k), written
// big-endian into the compared bytes (zero-padded on the left).
struct KeyCase {
  const char* name;
  std::size_t items;
  std::size_t itemBytes;
  std::size_t compareBytes;
  std::size_t budget;
  std::uint64_t (*key)(std::uint64_t k);
  bool spills;  // the budget is too small for the items
};

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

constexpr std::size_t kRoomy = std::size_t{64} << 20;
constexpr std::size_t kTight = std::size_t{256} << 10;

const KeyCase kCases[] = {
    // A city-like index: few values, in no order.
    {"few_values", 200000, 24, 16, kRoomy, [](std::uint64_t k) { return Mix(k) % 210; }, false},
    {"few_values_spilled", 200000, 24, 16, kTight, [](std::uint64_t k) { return Mix(k) % 210; }, true},
    {"one_value", 50000, 16, 8, kRoomy, [](std::uint64_t) { return std::uint64_t{42}; }, false},
    // Items that are all key: nothing follows it to keep.
    {"few_values_all_key", 100000, 6, 6, kRoomy, [](std::uint64_t k) { return Mix(k) % 50; }, false},
    {"many_values_all_key_spilled", 100000, 6, 6, 1 << 16, [](std::uint64_t k) { return Mix(k) % 5000; }, true},
    // Right at and just past the most distinct values counted per key.
    {"16384_values", 300000, 12, 4, kRoomy, [](std::uint64_t k) { return Mix(k) % 16384; }, false},
    {"16385_values", 300000, 12, 4, kRoomy, [](std::uint64_t k) { return Mix(k) % 16385; }, false},
    // Few values at first, then a new value for nearly every item.
    {"few_then_many", 100000, 16, 8, kRoomy,
     [](std::uint64_t k) { return k < 60000 ? Mix(k) % 7 : Mix(k); }, false},
    {"all_distinct", 100000, 16, 8, kRoomy, [](std::uint64_t k) { return Mix(k); }, false},
    {"all_distinct_spilled", 100000, 16, 8, kTight, [](std::uint64_t k) { return Mix(k); }, true},
    {"in_order", 100000, 16, 8, kRoomy, [](std::uint64_t k) { return k / 3; }, false},
    {"in_order_spilled", 100000, 16, 8, kTight, [](std::uint64_t k) { return k / 3; }, true},
    {"descending", 50000, 16, 8, kRoomy, [](std::uint64_t k) { return 1000000 - k; }, false},
    // Keys longer than the 24 bytes a sort key holds: ties in the first 24
    // bytes are told apart by the rest.
    {"long_keys_few_values", 60000, 48, 40, kRoomy, [](std::uint64_t k) { return Mix(k) % 97; }, false},
    {"long_keys_many_values", 60000, 48, 40, kRoomy, [](std::uint64_t k) { return Mix(k) % 50000; }, false},
    {"long_keys_spilled", 60000, 48, 40, kTight, [](std::uint64_t k) { return Mix(k) % 50000; }, true},
    // No compared bytes: a spool that keeps the input order.
    {"spool", 50000, 16, 0, kTight, [](std::uint64_t k) { return Mix(k); }, true},
};

class SorterKeys : public LibrarySession, public ::testing::WithParamInterface<KeyCase> {
 protected:
  SorterKeys() : LibrarySession("mendwell-sorter-") {}
};

// The item for input position k: its key in the compared bytes (spread over
// the first and the last eight of them when there are more than 24, so the
// tail decides among items whose first bytes agree), its position in the
// last four bytes (never compared) where there is room for it.
Item MakeItem(const KeyCase& c, std::uint64_t k) {
  Item item(c.itemBytes, 0);
  const std::uint64_t key = c.key(k);
  const std::size_t cb = c.compareBytes;
  if (cb > 24) {
    for (std::size_t b = 0; b < 8; ++b) {
      item[b] = static_cast<std::uint8_t>((key >> 40) >> (8 * (7 - b)));
      item[cb - 8 + b] = static_cast<std::uint8_t>(key >> (8 * (7 - b)));
    }
  } else {
    for (std::size_t b = 0; b < std::min<std::size_t>(cb, 8); ++b)
      item[cb - 1 - b] = static_cast<std::uint8_t>(key >> (8 * b));
  }
  if (c.itemBytes >= c.compareBytes + 4)
    for (std::size_t b = 0; b < 4; ++b)
      item[c.itemBytes - 4 + b] = static_cast<std::uint8_t>(k >> (8 * (3 - b)));
  return item;
}

TEST_P(SorterKeys, GivesEveryItemBackInKeyOrderAndInputOrderAmongEqualKeys) {
  const KeyCase& c = GetParam();
  std::vector<Item> items;
  items.reserve(c.items);
  for (std::uint64_t k = 0; k < c.items; ++k) items.push_back(MakeItem(c, k));
  std::vector<Item> expected = items;
  std::stable_sort(expected.begin(), expected.end(), [&](const Item& a, const Item& b) {
    return std::memcmp(a.data(), b.data(), c.compareBytes) < 0;
  });

  tambril::ExternalSorter sorter(c.itemBytes, c.compareBytes, c.budget, dir_.string());
  for (const Item& item : items) sorter.add(item.data());
  sorter.finish();
  EXPECT_EQ(sorter.count(), c.items);
  EXPECT_EQ(sorter.spilledRuns() > 0, c.spills);
  // Readings 0 and 1 go item by item; reading 2 takes seven at a time and
  // one more item by item between.
  for (int reading = 0; reading < 3; ++reading) {
    std::size_t at = 0, wrong = 0;
    auto check = [&](const std::uint8_t* p) {
      if (at < expected.size() && std::memcmp(p, expected[at].data(), c.itemBytes) != 0 && wrong++ == 0)
        ADD_FAILURE() << c.name << ", reading " << reading << ": item " << at << " is out of place";
      ++at;
    };
    std::vector<std::uint8_t> seven(7 * c.itemBytes);
    for (;;) {
      if (reading == 2) {
        const std::size_t n = sorter.take(seven.data(), 7);
        for (std::size_t i = 0; i < n; ++i) check(seven.data() + i * c.itemBytes);
      }
      const std::uint8_t* p = sorter.next();
      if (!p) break;
      check(p);
    }
    EXPECT_EQ(at, expected.size()) << c.name << ", reading " << reading;
    EXPECT_EQ(wrong, 0u) << c.name << ", reading " << reading;
    sorter.rewind();
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, SorterKeys, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KeyCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace mendwell::testing
