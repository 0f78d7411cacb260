/*
 * Tests how table descriptors are counted, filled, decoded and checked, using tables built by the
 * rebuild fixture. RvGetCRTblDescCount reports how many elements each of the seven arrays needs
 * and records that figure in the session; RvFillCRTblDesc then writes into arrays the caller has
 * sized. The fill and the rebuild must refuse any descriptor whose counts, addresses or layout
 * they cannot trust, and must write nothing when they refuse. FullStructure gives a table that
 * uses every kind of element. Copy and Blob let the tests change a descriptor safely and compare
 * structures by their encoded bytes.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>

#include "ravlin/descriptor/elements.h"
#include "tests/ravlin/rebuild/rebuild_fixture.h"
#include "tests/support/damage.h"

namespace mendwell::testing {
namespace {

using tambril::FieldType;
using tambril::PutU16;

// Makes a check value in its stored form. It fails the test, naming the text, when ParseValue
// returns true.
std::vector<std::uint8_t> Stored(const tambril::Field& f, const std::string& text) {
  std::vector<std::uint8_t> v(tambril::StorageWidth(f));
  EXPECT_FALSE(tambril::ParseValue(f, text, v.data())) << text;
  return v;
}

// Every field type, a two-field key, unique and non-unique indexes, checks
// with every kind of bound, references (one whose five master fields take two
// units), auxiliary passwords.
tambril::TableStructure FullStructure() {
  tambril::TableStructure s;
  s.fields = {{"K1", FieldType::kLong, 0},      {"K2", FieldType::kAlpha, 10},   {"Name", FieldType::kAlpha, 200},
              {"Qty", FieldType::kShort, 0},    {"Seq", FieldType::kAutoInc, 0}, {"Price", FieldType::kNumber, 0},
              {"Cost", FieldType::kMoney, 0},   {"Day", FieldType::kDate, 0},    {"At", FieldType::kTime, 0},
              {"Stamp", FieldType::kTimestamp, 0}, {"Flag", FieldType::kLogical, 0}, {"Blob", FieldType::kBytes, 40}};
  s.keyFields = 2;
  // ByName covers field 2 (Name); ByQtyDay covers fields 3 and 7 (Qty and Day).
  s.indexes = {{"ByName", false, false, {2}}, {"ByQtyDay", false, true, {3, 7}}};
  // Qty gets all three optional values, while the other checks leave some of them empty, so each
  // combination is exercised.
  tambril::ValidityCheck qty{3, true, Stored(s.fields[3], "0"), Stored(s.fields[3], "100"), Stored(s.fields[3], "1")};
  tambril::ValidityCheck price{5, false, std::nullopt, std::nullopt, Stored(s.fields[5], "2.5")};
  tambril::ValidityCheck day{7, false, Stored(s.fields[7], "2000-01-01"), std::nullopt, std::nullopt};
  tambril::ValidityCheck blob{11, false, std::nullopt, std::nullopt, Stored(s.fields[11], "00ff")};
  s.checks = {qty, price, day, blob};
  // Owner takes its master fields from fields 0, 1, 2, 3 and 7 of this table, which is the
  // reference the preceding comment describes as spanning two units.
  s.references = {{"Owner", {0, 1, 2, 3, 7}, "masters/Owners.db", {"A", "B", "C", "D", "E"}},
                  {"Stock", {3}, "stock.db", {"Q"}}};
  s.auxPasswords = {{"clerk", tambril::kRightRead | tambril::kRightInsert, "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA"},
                    {"boss", tambril::kRightsAll, "$argon2id$v=19$m=65536,t=2,p=1$b3RoZXI$b3RoZXJoYXNo"}};
  s.blockSize = 4096;
  s.codePage = 1252;
  return s;
}

// Structures are compared by their encoded header bytes, so two structures count as equal here
// exactly when they encode identically.
std::vector<std::uint8_t> Blob(const tambril::TableStructure& s) {
  tambril::TableHeader h;
  h.structure = s;
  return tambril::EncodeHeaderBlob(h);
}

class Descriptors : public RebuildFixture {
 protected:
  std::string MakeFull() {
    const std::string t = path("full.db");
    nex::CreateTable(t, FullStructure());
    return t;
  }
  ravlin::OwnedDescriptor Filled(const std::string& t) {
    ravlin::OwnedDescriptor d;
    // When the fill fails, the message that is streamed out is the last invalid-parameter text,
    // which is where the refusal reason is kept.
    EXPECT_EQ(ravlin::MakeDescriptor(t, "", d), nex::kOk) << nex::ErrorMessage(nex::kInvalidParameter);
    return d;
  }
  // The counts of `t`, asked in the session as the window asks them before
  // a fill.
  std::array<std::uint16_t, 7> Counts(const std::string& t) {
    std::array<std::uint16_t, 7> c{};
    EXPECT_EQ(RvGetCRTblDescCount(session_, t.c_str(), &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6]), 0);
    return c;
  }
  // A copy whose addresses point at its own arrays.
  static ravlin::OwnedDescriptor Copy(const ravlin::OwnedDescriptor& d) {
    // A plain copy would still point at the source's arrays, so filling or damaging the copy would
    // change the source.
    ravlin::OwnedDescriptor c = d;
    for (std::size_t a = 0; a < ravlin::kArrayCount; ++a)
      ravlin::SetDescriptorAddress(c.data(), a + 1, c.arrays[a].empty() ? nullptr : c.arrays[a].data());
    return c;
  }
};

TEST_F(Descriptors, CountsFillAndDecodeGiveTheTablesStructureBack) {
  const std::string t = MakeFull();
  std::array<std::uint16_t, 7> counts{};
  ASSERT_EQ(RvGetCRTblDescCount(session_, t.c_str(), &counts[0], &counts[1], &counts[2], &counts[3], &counts[4],
                                &counts[5], &counts[6]),
            0);
  // 12 fields; 3 indexes with the primary; 2 passwords; 4 checks; 2
  // references; 5 parameters and 2 master-field lists; 5 + 2 + 1 units.
  EXPECT_EQ(counts, (std::array<std::uint16_t, 7>{12, 3, 2, 4, 2, 7, 8}));
  // The counts were asked first in this session, as the fill requires.
  ravlin::OwnedDescriptor d = Filled(t);
  const ravlin::DescriptorContents c = ravlin::DecodeDescriptor(d.data());
  EXPECT_EQ(c.tableName, t);
  EXPECT_EQ(c.driverType, "TAMBRIL");
  EXPECT_EQ(c.errorTable, "Rebuild.DB");
  // The whole structure survives the trip: fields, key, indexes, checks, references and passwords.
  EXPECT_EQ(Blob(c.structure), Blob(FullStructure()));
  EXPECT_EQ(c.blockSize, 4096u);
  EXPECT_EQ(c.codePage, 1252);
  EXPECT_EQ(c.restructureVersion, 1);
  EXPECT_EQ(c.nextAutoInc, 1u);
  EXPECT_EQ(c.structure.auxPasswords[1].hash, FullStructure().auxPasswords[1].hash);
  // The element layout as documented: a field's name at 2, a check's text forms.
  EXPECT_EQ(tambril::GetText(d.arrays[0].data() + 62 * 2 + 2, 32), "Name");
  EXPECT_EQ(tambril::GetText(d.arrays[3].data() + 776, 128), "0");
  EXPECT_EQ(tambril::GetText(d.arrays[3].data() + 1219 + 1032, 128), "2.5");
  EXPECT_EQ(tambril::GetText(d.arrays[5].data() + 62 * 5 + 2, 32), "MASTER FIELDS 1");
  EXPECT_EQ(tambril::GetText(d.arrays[6].data() + 128 * 6, 32), "E");
}

TEST_F(Descriptors, FillWritesOnlyWithinTheCountsAndRefusesTooLittleRoom) {
  const std::string t = MakeFull();
  const ravlin::OwnedDescriptor good = Filled(t);
  const std::array<std::uint16_t, 7> need = {12, 3, 2, 4, 2, 7, 8};
  constexpr std::uint8_t kGuard = 0xAB;

  // Room for one element more than needed in arrays 1 to 6, and guard bytes
  // past every array.
  ravlin::OwnedDescriptor roomy = Copy(good);
  for (std::size_t a = 0; a < 7; ++a) {
    const std::size_t room = need[a] + (a < 6 ? 1 : 0);
    roomy.arrays[a].assign((room + 2) * ravlin::kElementBytes[a], kGuard);
    // Array 7 has no count in the descriptor, so its room stays at the 8 units reported, and there
    // is no spare element for it.
    if (a < 6) ravlin::SetDescriptorCount(roomy.data(), a + 1, static_cast<std::uint16_t>(room));
    ravlin::SetDescriptorAddress(roomy.data(), a + 1, roomy.arrays[a].data());
  }
  // A snapshot of the descriptor's own bytes, so the test can show that the fill changes only the
  // arrays.
  const std::vector<std::uint8_t> header(roomy.bytes.begin(), roomy.bytes.end());
  // Asking for the counts records them in the session; without this, the fill refuses array 7.
  ASSERT_EQ(Counts(t), need);
  ASSERT_EQ(RvFillCRTblDesc(session_, roomy.data(), t.c_str(), 0), 0);
  EXPECT_EQ(roomy.bytes, header) << "counts and addresses are left as they were";
  for (std::size_t a = 0; a < 7; ++a) {
    SCOPED_TRACE(a + 1);
    const std::size_t e = ravlin::kElementBytes[a];
    const std::size_t room = need[a] + (a < 6 ? 1 : 0);
    EXPECT_TRUE(std::equal(roomy.arrays[a].begin(), roomy.arrays[a].begin() + static_cast<std::ptrdiff_t>(need[a] * e),
                           good.arrays[a].begin()));
    EXPECT_TRUE(std::all_of(roomy.arrays[a].begin() + static_cast<std::ptrdiff_t>(need[a] * e),
                            roomy.arrays[a].begin() + static_cast<std::ptrdiff_t>(room * e), [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(roomy.arrays[a].begin() + static_cast<std::ptrdiff_t>(room * e), roomy.arrays[a].end(),
                            [](auto b) { return b == kGuard; }));
  }
  // The unused trailing elements decode as nothing.
  EXPECT_EQ(Blob(ravlin::DecodeDescriptor(roomy.data()).structure), Blob(FullStructure()));

  // Too little room in any array: refused, nothing written.
  for (std::size_t a = 1; a <= 6; ++a) {
    SCOPED_TRACE(a);
    ravlin::OwnedDescriptor tight = Copy(good);
    for (auto& array : tight.arrays) std::fill(array.begin(), array.end(), kGuard);
    // This gives one element too few in array a only; for array 1 that is 11 places for 12 fields.
    ravlin::SetDescriptorCount(tight.data(), a, static_cast<std::uint16_t>(need[a - 1] - 1));
    EXPECT_EQ(RvFillCRTblDesc(session_, tight.data(), t.c_str(), 0), nex::kInvalidParameter);
    // The refusal message has to name the array that was too small.
    EXPECT_NE(nex::ErrorMessage(nex::kInvalidParameter).find("array " + std::to_string(a)), std::string::npos);
    for (const auto& array : tight.arrays)
      EXPECT_TRUE(std::all_of(array.begin(), array.end(), [](auto b) { return b == kGuard; }));
  }
}

// Array 7's size is in no field of the descriptor: the caller sized it from
// the count this session reported. A table that needs more there than was
// reported (it was replaced between the counts and the fill, or no counts
// were asked) is refused, and nothing is written.
TEST_F(Descriptors, ArraySevenIsNeverFilledPastTheCountReported) {
  const std::string t = MakeFull();
  const ravlin::OwnedDescriptor full = Filled(t);
  constexpr std::uint8_t kGuard = 0xAB;
  auto guarded = [&] {
    ravlin::OwnedDescriptor d = Copy(full);
    for (auto& array : d.arrays) std::fill(array.begin(), array.end(), kGuard);
    return d;
  };
  auto untouched = [&](const ravlin::OwnedDescriptor& d) {
    for (const auto& array : d.arrays)
      EXPECT_TRUE(std::all_of(array.begin(), array.end(), [](auto b) { return b == kGuard; }));
  };
  {
    SCOPED_TRACE("no counts asked in this session");
    ravlin::OwnedDescriptor d = guarded();
    // No counts were asked in this session before this point, so the session has no size on record
    // for array 7.
    EXPECT_EQ(RvFillCRTblDesc(session_, d.data(), t.c_str(), 0), nex::kInvalidParameter);
    EXPECT_NE(nex::ErrorMessage(nex::kInvalidParameter).find("array 7"), std::string::npos);
    untouched(d);
  }
  {
    SCOPED_TRACE("the table grew between the counts and the fill");
    // Keeps the full table's bytes so they can be put back after the smaller table's counts are
    // taken.
    const Bytes bytes = ReadFile(t);
    std::filesystem::remove(t);
    tambril::TableStructure small = FullStructure();
    small.references.clear();
    small.checks.clear();
    nex::CreateTable(t, small);
    // The session now holds a count for array 7 smaller than what the full table will need.
    ASSERT_LT(Counts(t)[6], 8) << "the full table needs 8 units";
    // The full table is back on disk, so the fill finds more units for array 7 than were reported.
    WriteFile(t, bytes);
    ravlin::OwnedDescriptor d = guarded();
    EXPECT_EQ(RvFillCRTblDesc(session_, d.data(), t.c_str(), 0), nex::kInvalidParameter);
    untouched(d);
    // Asking again replaces the recorded count with the full table's 8 units.
    Counts(t);
    EXPECT_EQ(RvFillCRTblDesc(session_, d.data(), t.c_str(), 0), 0) << "asked again, the counts fit";
  }
}

// The descriptor states neither its size nor its layout. One laid out for
// 4-byte addresses (682 bytes; its addresses, read as 8-byte ones, point
// nowhere), or whose counts and addresses could not be this layout's, is
// refused before any array is written: no address is followed.
TEST_F(Descriptors, FillRefusesADescriptorNotInThisBuildsLayout) {
  const std::string full = MakeFull();
  const std::string bare = path("bare.db");  // arrays 1, 6 and 7 only: the fewest nonzero bytes
  tambril::TableStructure one;
  one.fields = {{"Only", FieldType::kLong, 0}};
  nex::CreateTable(bare, one);
  constexpr std::uint8_t kGuard = 0xAB;
  using Narrow = ravlin::DescriptorLayout<4>;
  // Addresses as a 4-byte build hands them out; never followed here.
  auto narrowAddress = [](std::size_t a) { return std::uint32_t{0x0804A000u + 0x1000u * static_cast<std::uint32_t>(a)}; };
  struct Case {
    const char* name;
    const std::string* table;
    // Lays the descriptor out in `d` (710 bytes and more), pointing at
    // `arrays` (each sized by the counts asked) where it points anywhere.
    std::function<void(std::uint8_t* d, const std::array<std::uint16_t, 7>& counts,
                       std::array<std::vector<std::uint8_t>, 7>& arrays)>
        layOut;
    const char* says;
  };
  auto narrow = [&](bool tailNamesRealArrays) {
    return [=](std::uint8_t* d, const std::array<std::uint16_t, 7>& counts,
               std::array<std::vector<std::uint8_t>, 7>& arrays) {
      for (std::size_t a = 1; a <= 7; ++a) {
        // Only arrays 1 to 6 have a count; array 7 gets an address only when it needs at least one
        // unit.
        if (a <= 6) PutU16(d + Narrow::CountOffset(a), counts[a - 1]);
        if (counts[a - 1] > 0) tambril::PutU32(d + Narrow::AddressOffset(a), narrowAddress(a));
      }
      if (!tailNamesRealArrays) return;
      // Past its 682 bytes, what this layout reads as array 6's count and
      // arrays 6 and 7's addresses, right for this table.
      PutU16(d + ravlin::Descriptor::CountOffset(6), counts[5]);
      ravlin::SetDescriptorAddress(d, 6, arrays[5].data());
      ravlin::SetDescriptorAddress(d, 7, arrays[6].data());
    };
  };
  // This layout, each array at its own vector, then one thing changed.
  auto wide = [](std::function<void(std::uint8_t*, std::array<std::vector<std::uint8_t>, 7>&)> change) {
    return [=](std::uint8_t* d, const std::array<std::uint16_t, 7>& counts,
               std::array<std::vector<std::uint8_t>, 7>& arrays) {
      for (std::size_t a = 1; a <= 7; ++a) {
        if (a <= 6) ravlin::SetDescriptorCount(d, a, counts[a - 1]);
        ravlin::SetDescriptorAddress(d, a, arrays[a - 1].data());
      }
      // The change runs after a valid layout is written, so each case breaks exactly one thing.
      change(d, arrays);
    };
  };
  const Case cases[] = {
      {"4-byte layout, zeros after it", &full, narrow(false), "address width"},
      {"4-byte layout, this layout's tail after it", &full, narrow(true), "address width"},
      {"4-byte layout of a bare table, zeros after it", &bare, narrow(false), "address width"},
      {"4-byte layout of a bare table, this layout's tail after it", &bare, narrow(true), "address width"},
      {"a count over the format's limit", &full,
       wide([](std::uint8_t* d, auto&) { ravlin::SetDescriptorCount(d, 3, 2052); }), "count 2052 is over its limit"},
      {"two arrays at one address", &full,
       wide([](std::uint8_t* d, auto& arrays) { ravlin::SetDescriptorAddress(d, 4, arrays[1].data()); }),
       "array 4 (validity checks): overlaps array 2"},
      {"an array inside the descriptor", &full,
       wide([](std::uint8_t* d, auto&) { ravlin::SetDescriptorAddress(d, 7, d + 100); }),
       "overlaps the descriptor itself"},
      {"an array past the end of the address space", &full,
       wide([](std::uint8_t* d, auto&) {
         ravlin::SetDescriptorAddress(d, 1, reinterpret_cast<void*>(~std::uintptr_t{0} - 100));
       }),
       "past the end of the address space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<std::uint16_t, 7> counts = Counts(*c.table);
    std::array<std::vector<std::uint8_t>, 7> arrays;
    // Each array gets 64 guard bytes past its counted size, so any write, even one past the count,
    // shows up.
    for (std::size_t a = 0; a < 7; ++a) arrays[a].assign(counts[a] * ravlin::kElementBytes[a] + 64, kGuard);
    // The extra 64 zero bytes let the narrow cases write a tail past this layout's size.
    std::vector<std::uint8_t> d(ravlin::Descriptor::kSize + 64, 0);
    c.layOut(d.data(), counts, arrays);
    const std::vector<std::uint8_t> before = d;
    EXPECT_EQ(RvFillCRTblDesc(session_, d.data(), c.table->c_str(), 0), nex::kInvalidParameter);
    const std::string message = nex::ErrorMessage(nex::kInvalidParameter);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    // Neither the descriptor's bytes nor any array may change on a refusal.
    EXPECT_EQ(d, before);
    for (const auto& array : arrays)
      EXPECT_TRUE(std::all_of(array.begin(), array.end(), [](auto b) { return b == kGuard; }));
  }
  // The same arrays in this layout are filled.
  const std::array<std::uint16_t, 7> counts = Counts(full);
  std::array<std::vector<std::uint8_t>, 7> arrays;
  for (std::size_t a = 0; a < 7; ++a) arrays[a].assign(counts[a] * ravlin::kElementBytes[a], kGuard);
  std::vector<std::uint8_t> d(ravlin::Descriptor::kSize, 0);
  // An empty change gives a plain descriptor in this layout, as a control for the refused cases.
  wide([](std::uint8_t*, auto&) {})(d.data(), counts, arrays);
  ASSERT_EQ(RvFillCRTblDesc(session_, d.data(), full.c_str(), 0), 0) << nex::ErrorMessage(nex::kInvalidParameter);
  // The filled array 7 must match the one the helper fill produces.
  EXPECT_EQ(arrays[6], Filled(full).arrays[6]);
}

TEST_F(Descriptors, TheStructureIsReadFromTheSoundHeaderCopy) {
  const std::string t = MakeTable("t.db", 30);
  const ravlin::OwnedDescriptor before = Filled(t);
  // With one header copy damaged, the descriptor must come out exactly as before, read from the
  // copy that is still sound.
  damage::FlipByte(t, damage::BlockRole::kHeader);
  const ravlin::OwnedDescriptor after = Filled(t);
  for (std::size_t a = 0; a < 7; ++a) EXPECT_EQ(after.arrays[a], before.arrays[a]);
  // Once the headers are destroyed, there is no structure left to read, and the table is refused
  // as not a table.
  damage::DestroyHeaders(t);
  std::array<std::uint16_t, 7> counts{};
  EXPECT_EQ(RvGetCRTblDescCount(session_, t.c_str(), &counts[0], &counts[1], &counts[2], &counts[3], &counts[4],
                                &counts[5], &counts[6]),
            nex::kNotATable);
}

// Descriptors from outside that break a rule: refused with a message naming
// the array, element and field, before anything is written.
TEST_F(Descriptors, HostileDescriptorsAreRefusedWithoutWritingAnything) {
  const std::string t = MakeFull();
  const ravlin::OwnedDescriptor good = Filled(t);
  using D = ravlin::OwnedDescriptor;
  namespace L = ravlin;
  // Returns the start of element i (counted from 0) of array `array` (counted from 1).
  auto element = [](D& d, std::size_t array, std::size_t i) {
    return d.arrays[array - 1].data() + i * ravlin::kElementBytes[array - 1];
  };
  struct Case {
    const char* name;
    std::function<void(D&)> harm;
    const char* says;
  } cases[] = {
      {"count over limit", [](D& d) { L::SetDescriptorCount(d.data(), 1, 300); }, "count 300 is over its limit"},
      {"count without address",
       [](D& d) { L::SetDescriptorAddress(d.data(), 3, nullptr); }, "array 3 (auxiliary passwords): count 2 but no address"},
      {"field name without its zero", [&](D& d) { std::memset(element(d, 1, 1) + 2, 'x', 32); },
       "array 1 (fields), element 2, name"},
      {"unknown type", [&](D& d) { PutU16(element(d, 1, 0) + 34, 12); }, "element 1, type"},
      {"wrong offset", [&](D& d) { PutU16(element(d, 1, 2) + 40, 999); }, "element 3, offset"},
      {"field number out of range", [&](D& d) { PutU16(element(d, 2, 1) + 36, 99); },
       "array 2 (indexes), element 2, field numbers"},
      {"a second primary index", [&](D& d) { PutU16(element(d, 2, 1) + 70, 1); }, "element 2, primary"},
      {"wrong key length", [&](D& d) { PutU16(element(d, 2, 0) + 72, 3); }, "element 1, key length"},
      {"hash without its zero", [&](D& d) { std::memset(element(d, 3, 0) + 36, '$', 128); },
       "array 3 (auxiliary passwords), element 1, password hash"},
      {"no rights", [&](D& d) { PutU16(element(d, 3, 0) + 32, 0); }, "element 1, rights"},
      {"invalid minimum", [&](D& d) { std::memset(element(d, 4, 2) + 8, 0xFF, 4); },
       "array 4 (validity checks), element 3, minimum"},
      {"text form disagrees", [&](D& d) { element(d, 4, 0)[776] = '5'; }, "is not the stored value"},
      {"master table without its zero", [&](D& d) { std::memset(element(d, 5, 0) + 32, 'm', 261); },
       "array 5 (references), element 1, master table"},
      {"unknown parameter", [&](D& d) { tambril::PutText(element(d, 6, 0) + 2, 32, "COLOUR"); }, "no known parameter"},
      {"parameter at the wrong unit", [&](D& d) { PutU16(element(d, 6, 1) + 40, 7); }, "element 2, first unit"},
      {"parameter not a number", [&](D& d) { tambril::PutText(d.arrays[6].data(), 128, "4k"); }, "not a decimal number"},
      {"block size not allowed", [&](D& d) { tambril::PutText(d.arrays[6].data(), 128, "3000"); }, "is not a block size"},
      {"master fields missing", [](D& d) { L::SetDescriptorCount(d.data(), 6, 6); }, "\"MASTER FIELDS 2\""},
      {"a field named twice", [&](D& d) { tambril::PutText(element(d, 1, 5) + 2, 32, "cost"); }, "named twice"},
      {"table name without its zero", [](D& d) { std::memset(d.data(), 'a', 261); }, "table name"},
      {"another address width", [](D& d) { d.data()[L::Descriptor::CountOffset(2) + 2] = 1; }, "address width"},
      {"reserved bytes", [](D& d) { d.data()[600] = 1; }, "bytes 554..621"},
      {"another table", [](D& d) { tambril::PutText(d.data(), 261, "/elsewhere/other.db"); },
       "the descriptor is for table"},
      {"another driver", [](D& d) { tambril::PutText(d.data() + 261, 32, "OTHER"); }, "is not TAMBRIL"},
      {"error table in another directory", [](D& d) { tambril::PutText(d.data() + 293, 261, "../Rebuild.DB"); },
       "not a plain file name"},
  };
  // The table's bytes and the directory listing are both taken before the cases run, so a refusal
  // that writes or creates anything at all fails the checks below.
  const Bytes before = ReadFile(t);
  const auto listing = Listing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    D d = Copy(good);
    c.harm(d);
    // Only the descriptor's contents differ between cases; the table and side-table names are the
    // same valid ones each time.
    EXPECT_EQ(RvRebuildTable(session_, t.c_str(), "TAMBRIL", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB", d.data()),
              nex::kInvalidParameter);
    const std::string message = nex::ErrorMessage(nex::kInvalidParameter);
    // The message must name the array, element or field that broke the rule.
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_EQ(ReadFile(t), before);
    // A refused rebuild must also leave no backup or side table in the directory.
    EXPECT_EQ(Listing(), listing);
  }
}

// Random bytes in the arrays and the descriptor's fixed part (never in its
// counts and addresses, which the caller vouches for) are refused or
// accepted, and never crash the decoder.
TEST_F(Descriptors, RandomlyCorruptedDescriptorsNeverCrashTheDecoder) {
  const std::string t = MakeFull();
  const ravlin::OwnedDescriptor good = Filled(t);
  // A fixed seed makes every run flip the same bytes, so a failure can be reproduced.
  std::mt19937 rng(7);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    ravlin::OwnedDescriptor d = Copy(good);
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // Values 0 to 6 pick one of the arrays; 7 picks the descriptor's own bytes.
      const std::size_t a = rng() % 8;
      std::vector<std::uint8_t>& target = a < 7 ? d.arrays[a] : d.bytes;
      // The descriptor's bytes are damaged only below kArrays, which keeps every change off the
      // counts and addresses.
      const std::size_t limit = a < 7 ? target.size() : ravlin::Descriptor::kArrays;
      // An empty array has no byte to flip, so that flip is skipped.
      if (limit == 0) continue;
      target[rng() % limit] = static_cast<std::uint8_t>(rng());
    }
    try {
      // Refusal shows up as a thrown runtime_error; any other exception, or a crash, fails the
      // test.
      ravlin::DecodeDescriptor(d.data());
    } catch (const std::runtime_error&) {
      ++refused;
    }
  }
  // Most random damage must be caught. More than 2500 refusals out of 3000 rounds means fewer than
  // one round in six passed as valid.
  EXPECT_GT(refused, 2500);
}

}  // namespace
}  // namespace mendwell::testing
