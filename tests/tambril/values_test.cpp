// Field values: text <-> storage round trips at each type's limits, refused
// texts, order-preserving key forms, and the stored-value rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "format_test_support.h"
#include "tambril/coding.h"
#include "tambril/value.h"

namespace {

using format_test::Bytes;
using format_test::F;
using format_test::Stored;
using format_test::Text;
using tambril::Field;
using tambril::FieldType;

const Field kAlpha1 = F("a1", FieldType::kAlpha, 1);
const Field kAlpha8 = F("a8", FieldType::kAlpha, 8);
const Field kAlpha255 = F("a255", FieldType::kAlpha, 255);
const Field kShort = F("s", FieldType::kShort);
const Field kLong = F("l", FieldType::kLong);
const Field kAutoInc = F("ai", FieldType::kAutoInc);
const Field kNumber = F("n", FieldType::kNumber);
const Field kMoney = F("m", FieldType::kMoney);
const Field kDate = F("d", FieldType::kDate);
const Field kTime = F("t", FieldType::kTime);
const Field kTimestamp = F("ts", FieldType::kTimestamp);
const Field kLogical = F("b", FieldType::kLogical);
const Field kBytes1 = F("x1", FieldType::kBytes, 1);
const Field kBytes4 = F("x4", FieldType::kBytes, 4);
const Field kBytes255 = F("x255", FieldType::kBytes, 255);

std::string Hex255() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 255; ++i) {
    s += kDigits[i % 16];
    s += kDigits[15 - i % 16];
  }
  return s;
}

struct RoundTrip {
  Field field;
  std::string text;
  std::string canonical;  // the text the stored value formats back to
};

TEST(ValueText, RoundTripsEveryTypeAtItsLimits) {
  const std::vector<RoundTrip> cases = {
      {kAlpha1, "x", "x"},
      {kAlpha255, std::string(255, 'z'), std::string(255, 'z')},
      {kAlpha8, "h\xc3\xa9llo", "h\xc3\xa9llo"},  // UTF-8 bytes count, not characters
      {kShort, "-32768", "-32768"},
      {kShort, "32767", "32767"},
      {kShort, "0", "0"},
      {kLong, "-2147483648", "-2147483648"},
      {kLong, "2147483647", "2147483647"},
      {kAutoInc, "1", "1"},
      {kAutoInc, "2147483647", "2147483647"},
      {kNumber, "0.1", "0.1"},
      {kNumber, "100", "100"},
      {kNumber, "-2.5", "-2.5"},
      {kNumber, "1e308", "1e+308"},
      {kNumber, "-1.7976931348623157e308", "-1.7976931348623157e+308"},
      {kNumber, "5e-324", "5e-324"},
      {kNumber, "-0", "0"},
      {kNumber, "-0.0", "0"},
      {kMoney, "0.05", "0.05"},
      {kMoney, "-1.50", "-1.50"},
      {kMoney, "-1.5", "-1.50"},
      {kMoney, "12", "12.00"},
      {kMoney, "-0.00", "0.00"},
      {kMoney, "92233720368547758.07", "92233720368547758.07"},
      {kMoney, "-92233720368547758.08", "-92233720368547758.08"},
      {kDate, "0001-01-01", "0001-01-01"},
      {kDate, "9999-12-31", "9999-12-31"},
      {kDate, "2024-02-29", "2024-02-29"},
      {kDate, "2000-02-29", "2000-02-29"},
      {kTime, "00:00:00", "00:00:00"},
      {kTime, "23:59:59", "23:59:59"},
      {kTimestamp, "0001-01-01 00:00:00", "0001-01-01 00:00:00"},
      {kTimestamp, "9999-12-31 23:59:59", "9999-12-31 23:59:59"},
      {kTimestamp, "2024-02-29 12:34:56", "2024-02-29 12:34:56"},
      {kLogical, "true", "true"},
      {kLogical, "false", "false"},
      {kBytes1, "00", "00"},
      {kBytes1, "ff", "ff"},
      {kBytes4, "DEADbeef", "deadbeef"},
      {kBytes255, Hex255(), Hex255()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tambril::TypeSpelling(c.field) + " \"" + c.text + "\"");
    const Bytes stored = Stored(c.field, c.text);
    EXPECT_EQ(stored.size(), tambril::StorageWidth(c.field));
    EXPECT_EQ(tambril::CheckStoredValue(c.field, stored.data()), std::nullopt);
    EXPECT_EQ(Text(c.field, stored.data()), c.canonical);
    // The canonical text is a fixed point: it parses back to the same bytes.
    EXPECT_EQ(Stored(c.field, c.canonical), stored);
  }
}

// Every day of the calendar: the text parses back to the same day number, and
// the texts of consecutive days increase.
TEST(ValueText, EveryDayNumberFormatsAndParsesBack) {
  Bytes stored(4), back(4);
  std::string previous;
  for (std::int32_t d = 0; d <= tambril::kMaxDay; ++d) {
    tambril::PutU32(stored.data(), static_cast<std::uint32_t>(d));
    const std::string text = Text(kDate, stored.data());
    ASSERT_EQ(tambril::ParseValue(kDate, text, back.data()), std::nullopt) << text;
    ASSERT_EQ(back, stored) << text;
    ASSERT_LT(previous, text);
    previous = text;
  }
  EXPECT_EQ(previous, "9999-12-31");
}

TEST(ValueText, StorageFormsAreTheDocumentedNumbers) {
  // Day numbers count from 0001-01-01, and a zero is stored as all-zero bits.
  EXPECT_EQ(tambril::GetU32(Stored(kDate, "0001-01-01").data()), 0u);
  EXPECT_EQ(static_cast<std::int32_t>(tambril::GetU32(Stored(kDate, "9999-12-31").data())), tambril::kMaxDay);
  EXPECT_EQ(tambril::GetU64(Stored(kNumber, "-0").data()), 0u);
  EXPECT_EQ(static_cast<std::int64_t>(tambril::GetU64(Stored(kMoney, "-1.50").data())), -150);
  EXPECT_EQ(tambril::GetU32(Stored(kTime, "23:59:59").data()), 86399u);
  EXPECT_EQ(static_cast<std::int64_t>(tambril::GetU64(Stored(kTimestamp, "0001-01-02 00:00:01").data())), 86401);
  EXPECT_EQ(Stored(kBytes4, "abcd"), (Bytes{2, 0xab, 0xcd, 0, 0}));
  EXPECT_EQ(Stored(kAlpha8, "ab"), (Bytes{'a', 'b', 0, 0, 0, 0, 0, 0}));
}

struct Refused {
  Field field;
  std::string text;
  std::string reason;  // a fragment of the message
};

TEST(ValueText, RefusesInvalidTextWithAReason) {
  const std::vector<Refused> cases = {
      {kAlpha8, "123456789", "longer than"},
      {kAlpha8, std::string("a\0b", 3), "zero byte"},
      {kShort, "32768", "-32768 to 32767"},
      {kShort, "-32769", "-32768 to 32767"},
      {kShort, "1.0", "whole number"},
      {kLong, "2147483648", "whole number"},
      {kLong, " 1", "whole number"},
      {kAutoInc, "0", "1 or more"},
      {kAutoInc, "-5", "1 or more"},
      {kNumber, "nan", "finite"},
      {kNumber, "inf", "finite"},
      {kNumber, "-infinity", "finite"},
      {kNumber, "1e309", "finite"},
      {kNumber, "1,5", "finite"},
      {kMoney, "1.234", "money"},
      {kMoney, "1.", "money"},
      {kMoney, ".5", "money"},
      {kMoney, "1e3", "money"},
      {kMoney, "92233720368547758.08", "money"},
      {kMoney, "-92233720368547758.09", "money"},
      {kMoney, "92233720368547759", "money"},
      {kMoney, "-184467440737095516.16", "money"},
      {kDate, "2023-02-29", "date"},
      {kDate, "1900-02-29", "date"},
      {kDate, "2024-13-01", "date"},
      {kDate, "0000-12-31", "date"},
      {kDate, "2024-1-01", "date"},
      {kTime, "24:00:00", "time"},
      {kTime, "12:60:00", "time"},
      {kTime, "12:00", "time"},
      {kTimestamp, "2024-01-01T00:00:00", "timestamp"},
      {kTimestamp, "2023-02-29 00:00:00", "timestamp"},
      {kLogical, "yes", "true or false"},
      {kLogical, "1", "true or false"},
      {kBytes4, "abc", "odd"},
      {kBytes4, "zz", "hex"},
      {kBytes1, "0102", "more than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tambril::TypeSpelling(c.field) + " \"" + c.text + "\"");
    Bytes out(tambril::StorageWidth(c.field));
    auto why = tambril::ParseValue(c.field, c.text, out.data());
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
  }
}

// Ascending values of one field: every pair's key forms must memcmp in the
// same order, and CompareStored must agree.
struct Ascending {
  Field field;
  std::vector<std::string> values;
};

TEST(ValueKey, KeyFormsSortLikeTheValues) {
  const std::vector<Ascending> cases = {
      {kShort, {"-32768", "-256", "-1", "0", "1", "255", "256", "32767"}},
      {kLong, {"-2147483648", "-65536", "-1", "0", "1", "16777216", "2147483647"}},
      {kAutoInc, {"1", "2", "255", "256", "2147483647"}},
      {kNumber, {"-1e308", "-1.5", "-1", "-0.5", "-1e-300", "-5e-324", "0", "5e-324", "1e-300", "0.5", "1", "1.5",
                 "1e308"}},
      {kMoney, {"-92233720368547758.08", "-1.50", "-0.05", "0", "0.05", "1.50", "2.56", "92233720368547758.07"}},
      {kDate, {"0001-01-01", "1969-12-31", "1970-01-01", "2024-02-29", "2024-03-01", "9999-12-31"}},
      {kTime, {"00:00:00", "00:00:01", "00:04:16", "12:00:00", "23:59:59"}},
      {kTimestamp, {"0001-01-01 00:00:00", "0001-01-01 00:00:01", "1970-01-01 00:00:00", "2024-02-29 23:59:59",
                    "2024-03-01 00:00:00", "9999-12-31 23:59:59"}},
      {kLogical, {"false", "true"}},
      // Byte order, and a prefix sorts before the longer text.
      {kAlpha8, {"A", "B", "Z", "a", "ab", "abc", "abd", "b", "\xc3\xa9"}},
      // A shorter value sorts first even when the longer one adds zero bytes.
      {kBytes4, {"00", "0000", "000000", "00000000", "0001", "01", "0100", "01000000", "ff", "ffff"}},
  };
  for (const auto& c : cases) {
    const std::uint16_t w = tambril::KeyWidth(c.field);
    std::vector<Bytes> stored, keys;
    for (const auto& v : c.values) {
      stored.push_back(Stored(c.field, v));
      keys.emplace_back(w);
      tambril::EncodeKeyValue(c.field, stored.back().data(), keys.back().data());
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      for (std::size_t j = 0; j < keys.size(); ++j) {
        SCOPED_TRACE(tambril::TypeSpelling(c.field) + ": " + c.values[i] + " vs " + c.values[j]);
        const int order = i < j ? -1 : i > j ? 1 : 0;
        const int byKey = std::memcmp(keys[i].data(), keys[j].data(), w);
        EXPECT_EQ((byKey > 0) - (byKey < 0), order);
        const int byCompare = tambril::CompareStored(c.field, stored[i].data(), stored[j].data());
        EXPECT_EQ((byCompare > 0) - (byCompare < 0), order);
      }
    }
  }
}

TEST(ValueKey, AbsentFieldSortsBeforeEveryValue) {
  tambril::TableStructure s;
  s.fields = {kShort, kAlpha8};
  s.keyFields = 2;
  const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
  const tambril::Index primary = tambril::AllIndexes(s).front();
  const std::size_t kb = tambril::KeyBytes(s, primary);
  ASSERT_EQ(kb, 1u + 2u + 1u + 8u);
  auto key = [&](const std::vector<std::string>& row) {
    tambril::RecordSet r = format_test::Records(s, {row});
    Bytes k(kb);
    tambril::EncodeIndexKey(s, layout, primary, r.at(0), k.data());
    return k;
  };
  const Bytes absent = key({"", "a"});
  const Bytes lowest = key({"-32768", "a"});
  const Bytes shortAbsent = key({"-32768", ""});
  EXPECT_LT(std::memcmp(absent.data(), lowest.data(), kb), 0);
  EXPECT_LT(std::memcmp(shortAbsent.data(), lowest.data(), kb), 0);
  // An absent field's key form is its presence byte and zeros.
  EXPECT_EQ(absent[0], 0);
  EXPECT_EQ(absent[1], 0);
  EXPECT_EQ(absent[2], 0);
}

struct BadStored {
  Field field;
  Bytes bytes;
  std::string reason;
};

Bytes U32(std::uint32_t v) {
  Bytes b(4);
  tambril::PutU32(b.data(), v);
  return b;
}
Bytes U64(std::uint64_t v) {
  Bytes b(8);
  tambril::PutU64(b.data(), v);
  return b;
}

TEST(ValueStored, CheckStoredValueRefusesBadBytes) {
  const std::uint64_t nanBits = 0x7FF8000000000000ull;
  const std::uint64_t infBits = 0x7FF0000000000000ull;
  const std::uint64_t negZeroBits = 0x8000000000000000ull;
  const std::vector<BadStored> cases = {
      {kLogical, {2}, "neither 0 nor 1"},
      {kLogical, {0xFF}, "neither 0 nor 1"},
      {kTime, U32(86400), "past midnight"},
      {kAlpha8, {'a', 0, 'b', 0, 0, 0, 0, 0}, "after the end"},
      {kAlpha8, {0, 0, 0, 0, 0, 0, 0, 0}, "empty"},
      {kBytes4, {0, 0, 0, 0, 0}, "byte count 0"},
      {kBytes4, {5, 1, 2, 3, 4}, "byte count 5"},
      {kBytes4, {1, 0xAA, 0xBB, 0, 0}, "after the end"},
      {kNumber, U64(nanBits), "not finite"},
      {kNumber, U64(infBits), "not finite"},
      {kNumber, U64(negZeroBits), "negative zero"},
      {kAutoInc, U32(0), "below 1"},
      {kAutoInc, U32(0x80000000u), "below 1"},
      {kDate, U32(0xFFFFFFFFu), "outside"},
      {kDate, U32(static_cast<std::uint32_t>(tambril::kMaxDay) + 1), "outside"},
      {kTimestamp, U64(~0ull), "outside"},
      {kTimestamp, U64(static_cast<std::uint64_t>(tambril::kMaxDay + 1) * 86400), "outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tambril::TypeSpelling(c.field) + " case \"" + c.reason + "\"");
    ASSERT_EQ(c.bytes.size(), tambril::StorageWidth(c.field));
    auto why = tambril::CheckStoredValue(c.field, c.bytes.data());
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
  }
}

TEST(ValueStored, CheckRecordNamesTheFieldAtFault) {
  const std::vector<Field> fields = {kLong, kLogical};
  const tambril::RecordLayout layout = tambril::LayoutOf(fields);
  Bytes record(layout.recordSize, 0);
  EXPECT_EQ(tambril::CheckRecord(fields, layout, record.data()), std::nullopt);

  record[layout.offsets[1]] = 2;  // absent, yet not zero
  auto why = tambril::CheckRecord(fields, layout, record.data());
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("\"b\""), std::string::npos) << *why;

  tambril::SetFieldPresent(record.data(), 1, true);  // present, and not 0 or 1
  why = tambril::CheckRecord(fields, layout, record.data());
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("\"b\""), std::string::npos) << *why;

  record[layout.offsets[1]] = 1;
  record[0] |= 0x80;  // a presence bit past the last field
  why = tambril::CheckRecord(fields, layout, record.data());
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("presence bit 7"), std::string::npos) << *why;
}

// The fast path vouches for a record only when CheckRecord passes it: every
// byte of a record with a field of each type (two bitmap bytes, spare bits
// in the second), each set to values that break one rule or another, and
// with each field present and absent.
TEST(ValueStored, RecordRulesVouchOnlyForWhatCheckRecordPasses) {
  const std::vector<Field> fields = {kAlpha8, kShort, kLong, kAutoInc, kNumber, kMoney, kDate,
                                     kTime,   kTimestamp, kLogical, kBytes4};
  const tambril::RecordLayout layout = tambril::LayoutOf(fields);
  const tambril::RecordRules rules(fields, layout);
  const char* texts[] = {"Oslo", "-7", "123456", "42", "2.5", "19.99", "2001-02-03", "12:34:56",
                         "2001-02-03 04:05:06", "true", "0a0b"};
  Bytes valid(layout.recordSize, 0);
  EXPECT_TRUE(rules.looksSound(valid.data()));  // every field absent
  for (std::size_t f = 0; f < fields.size(); ++f) {
    ASSERT_EQ(tambril::ParseValue(fields[f], texts[f], valid.data() + layout.offsets[f]), std::nullopt) << texts[f];
    tambril::SetFieldPresent(valid.data(), f, true);
  }
  ASSERT_EQ(tambril::CheckRecord(fields, layout, valid.data()), std::nullopt);
  EXPECT_TRUE(rules.looksSound(valid.data()));
  std::size_t vouched = 0, refused = 0;
  for (std::size_t absent = 0; absent <= fields.size(); ++absent) {
    Bytes base = valid;
    if (absent < fields.size()) {
      tambril::SetFieldPresent(base.data(), absent, false);
      std::fill_n(base.begin() + static_cast<std::ptrdiff_t>(layout.offsets[absent]),
                  tambril::StorageWidth(fields[absent]), std::uint8_t{0});
    }
    for (std::size_t at = 0; at < base.size(); ++at)
      for (const int value : {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFF, base[at] ^ 0x01}) {
        Bytes r = base;
        r[at] = static_cast<std::uint8_t>(value);
        const bool passes = !tambril::CheckRecord(fields, layout, r.data());
        if (rules.looksSound(r.data())) {
          ++vouched;
          EXPECT_TRUE(passes) << "byte " << at << " = " << int(value) << ", field " << absent << " absent";
        } else {
          ++refused;
        }
      }
  }
  EXPECT_GT(vouched, 0u);
  EXPECT_GT(refused, 0u);
}

// The key encoder the check and the rebuild use writes, byte for byte, what
// EncodeIndexKey writes, for every field type and width class (text copied
// in words of 8 or 16, or whole), a field alone and all together, on any
// bytes, each field present or absent.
TEST(ValueStored, KeyEncoderWritesWhatEncodeIndexKeyWrites) {
  tambril::TableStructure s;
  s.fields = {kAlpha1, kAlpha8, F("a12", FieldType::kAlpha, 12), F("a20", FieldType::kAlpha, 20),
              F("a40", FieldType::kAlpha, 40), kAlpha255, kShort, kLong, kAutoInc, kNumber, kMoney, kDate, kTime,
              kTimestamp, kLogical, kBytes1, kBytes4, kBytes255};
  const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
  std::vector<tambril::Index> indexes;
  tambril::Index all;
  for (std::uint16_t f = 0; f < s.fields.size(); ++f) {
    indexes.push_back({"f" + std::to_string(f), false, false, {f}});
    all.fields.push_back(f);
  }
  indexes.push_back(all);
  std::uint64_t state = 0x9E3779B97F4A7C15;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 200; ++round) {
    Bytes record(layout.recordSize);
    for (auto& b : record) b = static_cast<std::uint8_t>(next());
    for (const tambril::Index& index : indexes) {
      const std::size_t n = tambril::KeyBytes(s, index);
      Bytes expected(n + 8, 0xEE), actual(n + 8, 0xEE);  // bytes past the key must stay as they are
      tambril::EncodeIndexKey(s, layout, index, record.data(), expected.data());
      tambril::KeyEncoder(s, layout, index).encode(record.data(), actual.data());
      ASSERT_EQ(actual, expected) << "round " << round << ", fields " << index.fields.size() << " from "
                                  << s.fields[index.fields[0]].name;
    }
  }
}

}  // namespace

// The word-at-a-time byte rules (and 16 bytes at a time from 16 to 64)
// against a byte loop, for every width up to 72, every place of the first
// zero byte and of a stray byte after it, and
// bytes that trouble the zero-byte test (0x01 borrows, 0x80 and 0xFF carry
// the high bit); and where two strings first differ, in memcmp's order, for
// every place of that byte, with a later difference that must not count.
TEST(ByteRules, WholeWordsGiveWhatAByteLoopGives) {
  auto textThenZeros = [](const std::vector<std::uint8_t>& v) {
    if (v.empty() || v[0] == 0) return false;
    std::size_t z = 0;
    while (z < v.size() && v[z] != 0) ++z;
    for (std::size_t i = z; i < v.size(); ++i)
      if (v[i] != 0) return false;
    return true;
  };
  for (std::size_t w = 0; w <= 72; ++w) {
    // One nonzero byte anywhere in zeros, and none.
    for (std::size_t k = 0; k <= w; ++k) {
      std::vector<std::uint8_t> v(w + 8, 0xEE);  // bytes past the end must not matter
      std::fill(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(w), std::uint8_t{0});
      if (k < w) v[k] = 0x80;
      EXPECT_EQ(tambril::IsZero(v.data(), w), k == w) << "width " << w << ", byte " << k;
    }
    for (const std::uint8_t text : {std::uint8_t{'a'}, std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}})
      for (std::size_t z = 0; z <= w; ++z)        // the first zero byte (w: none)
        for (std::size_t k = z; k <= w; ++k) {   // a stray byte after it (k == z or w: none)
          std::vector<std::uint8_t> v(w + 8, 0xEE);
          for (std::size_t i = 0; i < w; ++i) v[i] = i < z ? text : 0;
          if (k > z && k < w) v[k] = text;
          const std::vector<std::uint8_t> field(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(w));
          ASSERT_EQ(tambril::TextThenZeros(v.data(), w), textThenZeros(field))
              << "width " << w << ", first zero " << z << ", stray byte " << k << ", text byte " << int(text);
        }
    // Two strings equal but for the byte at k and, past it, a byte at k2
    // that must not count: the first difference and memcmp's order.
    for (std::size_t k = 0; k <= w; ++k)
      for (const std::size_t k2 : {k + 1, w - 1, w + 3})
        for (const auto& [x, y] : {std::pair{0x01, 0xFE}, std::pair{0xFE, 0x01}, std::pair{0x7F, 0x80}}) {
          std::vector<std::uint8_t> a(w + 8, 0x5A), b(w + 8, 0x5A);
          if (k < w) {
            a[k] = static_cast<std::uint8_t>(x);
            b[k] = static_cast<std::uint8_t>(y);
          }
          if (k2 > k && k2 < a.size()) b[k2] = 0x00;
          const int expected = std::memcmp(a.data(), b.data(), w);
          ASSERT_EQ(tambril::FirstDifference(a.data(), b.data(), w), k) << "width " << w << ", byte " << k << ", later byte " << k2;
          ASSERT_EQ(tambril::CompareBytes(a.data(), b.data(), w), (expected > 0) - (expected < 0))
              << "width " << w << ", byte " << k << ", later byte " << k2;
        }
  }
}

// The fingerprints' entry hash: every change of one byte, anywhere in a
// string of any length up to 64, and every swap of two 16-byte spans of a
// string up to 160 bytes, gives a hash no other string of the run gave;
// bytes past the end do not count.
TEST(ByteRules, EntryHashTellsEveryOneByteChangeApart) {
  std::set<std::vector<std::uint8_t>> strings;
  std::set<std::uint64_t> hashes;
  auto add = [&](const std::vector<std::uint8_t>& v, std::size_t n) {
    strings.emplace(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    hashes.insert(tambril::EntryHash(v.data(), n));
  };
  for (const bool zeros : {true, false}) {
    for (std::size_t n = 1; n <= 64; ++n) {
      std::vector<std::uint8_t> v(n + 8, 0xEE);
      for (std::size_t i = 0; i < n; ++i) v[i] = zeros ? 0 : static_cast<std::uint8_t>(i * 37 + n);
      const std::uint64_t base = tambril::EntryHash(v.data(), n);
      v[n] = 0x11;  // past the end
      EXPECT_EQ(tambril::EntryHash(v.data(), n), base) << "length " << n;
      add(v, n);
      for (std::size_t k = 0; k < n; ++k)
        for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
          v[k] ^= flip;
          add(v, n);
          v[k] ^= flip;
        }
    }
  }
  for (std::size_t n = 32; n <= 160; n += 8) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 73 + 11);
    for (std::size_t a = 0; a + 32 <= n; a += 8)
      for (std::size_t b = a + 16; b + 16 <= n; b += 8) {
        std::vector<std::uint8_t> w = v;
        std::swap_ranges(w.begin() + static_cast<std::ptrdiff_t>(a), w.begin() + static_cast<std::ptrdiff_t>(a + 16),
                         w.begin() + static_cast<std::ptrdiff_t>(b));
        add(w, n);
      }
  }
  EXPECT_EQ(hashes.size(), strings.size());
}
