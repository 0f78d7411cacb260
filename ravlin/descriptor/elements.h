// The element layouts of the seven arrays of a structure descriptor
// (ravlin/descriptor.h), and the conversion between a table's header and
// those arrays. Every number is little-endian and written with the helpers of
// tambril/coding.h; a "text of n bytes" is a text followed by zero bytes up to
// n, with at least one zero byte (so at most n - 1 bytes of text). Field and
// index numbers in elements are 1-based. Every byte marked reserved is zero.
//
// Array 1: field descriptor, 62 bytes, one per field in record order.
//   offset | size | meaning
//   0      | 2    | field number: the element's position + 1
//   2      | 32   | field name: text of 32 bytes, 1 to 31 bytes of text
//   34     | 2    | type code: 1 alpha, 2 short, 3 long, 4 autoinc, 5 number,
//          |      | 6 money, 7 date, 8 time, 9 timestamp, 10 logical, 11 bytes
//   36     | 2    | subtype: 0
//   38     | 2    | size n of alpha(n) and bytes(n) (1..255); 0 for the other types
//   40     | 2    | offset of the field in the record (after the presence bitmap)
//   42     | 2    | storage width of the field in the record
//   44     | 2    | 1 when the field belongs to the primary key, else 0
//   46     | 16   | reserved
//
// Array 2: index descriptor, 893 bytes, one per index; the primary index,
// when the table has a key, is element 1.
//   offset | size | meaning
//   0      | 32   | index name: 32 zero bytes for the primary index, else a
//          |      | text of 32 bytes with 1 to 31 bytes of text
//   32     | 2    | index number: the element's position + 1
//   34     | 2    | number of key fields k (1..16)
//   36     | 32   | key field numbers: 16 x u16, the first k are field numbers
//          |      | (1-based) in key order, the rest 0
//   68     | 2    | unique: 0 or 1 (1 for the primary index)
//   70     | 2    | primary: 0 or 1; 1 only in element 1, whose key fields are
//          |      | then fields 1..k
//   72     | 2    | key length in bytes: sum over the key fields of 1 + width
//   74     | 2    | reserved
//   76     | 512  | key field names: 16 x 32, the first k are the names of the
//          |      | key fields (as in array 1), the rest zero
//   588    | 305  | reserved
//
// Array 3: auxiliary password descriptor, 1064 bytes.
//   offset | size | meaning
//   0      | 32   | entry name: text of 32 bytes, 1 to 31 bytes of text
//   32     | 2    | rights: nonzero; bit 0 read, 1 insert, 2 update, 3 delete,
//          |      | 4 restructure
//   34     | 2    | reserved
//   36     | 128  | password hash: text of 128 bytes, 1 to 127 bytes of text, as
//          |      | stored in the table (libsodium crypto_pwhash_str output).
//          |      | Never a password: the library neither takes nor gives one.
//   164    | 900  | reserved
//
// Array 4: validity check descriptor, 1219 bytes, at most one per field.
//   offset | size | meaning
//   0      | 2    | field number (1-based)
//   2      | 2    | required: 0 or 1
//   4      | 2    | flags: bit 0 has minimum, bit 1 has maximum, bit 2 has default
//   6      | 2    | storage width w of the field
//   8      | 256  | minimum in the field's storage form: w bytes, then zero
//          |      | (all zero without the flag)
//   264    | 256  | maximum, likewise
//   520    | 256  | default, likewise
//   776    | 128  | minimum as text (the command-line tool's dialect): text of
//          |      | 128 bytes; empty when absent or when the text needs more
//          |      | than 127 bytes. When given it must read back as the
//          |      | storage form, which is the value that counts.
//   904    | 128  | maximum as text, likewise
//   1032   | 128  | default as text, likewise
//   1160   | 59   | reserved
//
// Array 5: referential-integrity descriptor, 373 bytes.
//   offset | size | meaning
//   0      | 32   | reference name: text of 32 bytes, 1 to 31 bytes of text
//   32     | 261  | master table (path or file name): text of 261 bytes, 1 to
//          |      | 260 bytes of text
//   293    | 2    | number of fields k (1..16)
//   295    | 32   | this table's field numbers: 16 x u16, the first k 1-based,
//          |      | the rest 0
//   327    | 46   | reserved
// 373 bytes cannot hold 16 master field names of 32 bytes, so the master
// field names of reference n (1-based) travel as the optional parameter
// "MASTER FIELDS n" (arrays 6 and 7); every reference has exactly one.
//
// Array 6: optional-parameter descriptor, 62 bytes, the layout of array 1 with
//   offset | size | meaning
//   0      | 2    | parameter number: the element's position + 1
//   2      | 32   | parameter name (see below)
//   34     | 2    | type code: 1 (text)
//   36     | 2    | subtype: 0
//   38     | 2    | units: how many 128-byte units of array 7 hold the value (>= 1)
//   40     | 2    | first unit of the value in array 7: the sum of the units
//          |      | of the elements before this one (values are packed in order)
//   42     | 2    | width: units x 128
//   44     | 2    | 0
//   46     | 16   | reserved
// Parameters, each at most once:
//   "BLOCK SIZE"           1024, 2048, 4096, 8192, 16384 or 32768
//   "CODE PAGE"            0..65535
//   "RESTRUCTURE VERSION"  1..65535
//   "TABLE LEVEL"          1
//   "NEXT AUTOINC"         1..2147483648 (the header's next autoincrement value)
//   "MASTER FIELDS n"      the k master field names of reference n, each in a
//                          32-byte slot (text of 32 bytes), four to a unit:
//                          ceil(k / 4) units, unused slots zero
// The first five hold decimal digits as a text of 128 bytes in one unit.
//
// Array 7: optional-parameter data, 128-byte units, the values of array 6.
//
// Counts. The descriptor stores the counts of arrays 1 to 6, not the count of
// array 7: array 7 holds exactly the units that array 6 names (the sum of its
// units fields), which is the count RvGetCRTblDescCount gives for it, and the
// library reads and writes exactly that many units. RvFillCRTblDesc refuses
// an array whose count is below what the table needs; elements past what it
// needs (up to the count) it zeroes, and a decoder skips all-zero trailing
// elements of arrays 1 to 6 as unused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravlin/descriptor.h"
#include "ravlin/rebuild_api.h"
#include "tambril/header.h"
#include "tambril/structure.h"

namespace ravlin {

namespace field_element {
inline constexpr std::size_t kNumber = 0, kName = 2, kType = 34, kSubtype = 36, kSize = 38, kOffset = 40,
                             kWidth = 42, kKey = 44, kReserved = 46, kBytes = 62;
}
namespace index_element {
inline constexpr std::size_t kName = 0, kNumber = 32, kFieldCount = 34, kFields = 36, kUnique = 68, kPrimary = 70,
                             kKeyLength = 72, kReserved1 = 74, kFieldNames = 76, kReserved2 = 588, kBytes = 893;
}
namespace aux_element {
inline constexpr std::size_t kName = 0, kRights = 32, kReserved1 = 34, kHash = 36, kHashBytes = 128, kReserved2 = 164,
                             kBytes = 1064;
}
namespace check_element {
inline constexpr std::size_t kField = 0, kRequired = 2, kFlags = 4, kWidth = 6, kMinimum = 8, kMaximum = 264,
                             kDefault = 520, kValueBytes = 256, kMinimumText = 776, kMaximumText = 904,
                             kDefaultText = 1032, kTextBytes = 128, kReserved = 1160, kBytes = 1219;
inline constexpr std::uint16_t kHasMinimum = 1, kHasMaximum = 2, kHasDefault = 4;
}
namespace reference_element {
inline constexpr std::size_t kName = 0, kMasterTable = 32, kMasterTableBytes = 261, kFieldCount = 293, kFields = 295,
                             kReserved = 327, kBytes = 373;
}
inline constexpr std::size_t kUnitBytes = 128;

static_assert(field_element::kBytes == kElementBytes[0] && index_element::kBytes == kElementBytes[1] &&
              aux_element::kBytes == kElementBytes[2] && check_element::kBytes == kElementBytes[3] &&
              reference_element::kBytes == kElementBytes[4] && field_element::kBytes == kElementBytes[5] &&
              kUnitBytes == kElementBytes[6]);

inline constexpr const char* kParamBlockSize = "BLOCK SIZE";
inline constexpr const char* kParamCodePage = "CODE PAGE";
inline constexpr const char* kParamRestructureVersion = "RESTRUCTURE VERSION";
inline constexpr const char* kParamTableLevel = "TABLE LEVEL";
inline constexpr const char* kParamNextAutoInc = "NEXT AUTOINC";
inline constexpr const char* kParamMasterFields = "MASTER FIELDS ";  // followed by the reference number

// The seven arrays of one table, encoded: counts[i] elements of
// kElementBytes[i] bytes in arrays[i].
struct EncodedElements {
  std::array<std::uint16_t, kArrayCount> counts{};
  std::array<std::vector<std::uint8_t>, kArrayCount> arrays;
};

// Encodes a header's structure and counters. Throws std::length_error when a
// count does not fit 16 bits (a header that passed DecodeHeaderBlob never does).
EncodedElements EncodeElements(const tambril::TableHeader& header);

// What a descriptor says. The optional parameters left out of array 6 are
// nullopt; the structure's blockSize, codePage and restructureVersion hold the
// given values or the defaults of tambril::TableStructure.
struct DescriptorContents {
  std::string tableName;
  std::string driverType;
  std::string errorTable;
  tambril::TableStructure structure;
  std::optional<std::uint32_t> blockSize;
  std::optional<std::uint16_t> codePage;
  std::optional<std::uint16_t> restructureVersion;
  std::optional<std::uint32_t> nextAutoInc;
};

// A descriptor that breaks a rule; the message names the array, the element
// (1-based) and the field at fault.
class DescriptorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks, reading no array, that a descriptor handed in to be filled is laid
// out as this build's Descriptor (ravlin/descriptor.h), whose size and layout
// no field of it states: the gap bytes of arrays 1 to 5 are zero; the counts
// of arrays 1 to 6 are within the format's limits; each array with room
// (arrays 1 to 6: their counts; array 7: `room7` units) has an address, and
// the arrays' address ranges neither wrap around, overlap one another nor
// overlap the descriptor. A descriptor laid out for 4-byte addresses fails
// these checks, since its addresses and counts land in the gaps and counts of
// this layout. Throws DescriptorError naming the rule broken.
void CheckFillLayout(const std::uint8_t* descriptor, std::size_t room7);

// Reads and checks a whole descriptor (Descriptor::kSize bytes) and the
// arrays it points to, trusting only that each array holds as many elements
// as its count says (and array 7 as many units as array 6 names). Throws
// DescriptorError.
DescriptorContents DecodeDescriptor(const std::uint8_t* descriptor);

// Decodes the arrays alone (counts of arrays 1 to 6; array 7 holds the units
// array 6 names) into `out`'s structure and parameters. Throws DescriptorError.
void DecodeElements(const std::array<std::uint16_t, 6>& counts,
                                   const std::array<const std::uint8_t*, kArrayCount>& arrays, DescriptorContents& out);

}  // namespace ravlin
