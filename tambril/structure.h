// A table's structure as the engine and the library see it: fields, keys,
// indexes, validity checks, references and auxiliary password entries, plus the
// table-wide settings chosen at creation. The on-disk form is in header.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tambril {

enum class FieldType : std::uint8_t {
  kAlpha = 1,      // text of 1..255 bytes
  kShort = 2,      // 16-bit signed
  kLong = 3,       // 32-bit signed
  kAutoInc = 4,    // 32-bit signed, 1 and up, assigned by the engine
  kNumber = 5,     // IEEE double, finite
  kMoney = 6,      // signed 64-bit count of hundredths
  kDate = 7,       // days since 0001-01-01
  kTime = 8,       // seconds since midnight
  kTimestamp = 9,  // seconds since 0001-01-01 00:00:00
  kLogical = 10,   // false or true
  kBytes = 11,     // 1..255 raw bytes
};

inline constexpr std::size_t kMaxNameBytes = 31;   // names live in 32-byte fields
inline constexpr std::size_t kMaxPathBytes = 260;  // a path and its terminating zero fit in 261 bytes
inline constexpr std::size_t kMaxFields = 255;
inline constexpr std::size_t kMaxIndexFields = 16;
inline constexpr std::size_t kMaxIndexes = 64;
inline constexpr std::size_t kMaxReferences = 64;
inline constexpr std::size_t kMaxAuxPasswords = 64;
inline constexpr std::size_t kMaxSizedField = 255;  // alpha(n) and bytes(n)
inline constexpr std::size_t kPasswordHashBytes = 128;  // libsodium's crypto_pwhash_STRBYTES

struct Field {
  std::string name;
  FieldType type = FieldType::kLong;
  std::uint16_t size = 0;  // n of alpha(n) and bytes(n); 0 for every other type
};

struct Index {
  std::string name;
  bool primary = false;  // the primary index: unique, over the leading key fields
  bool unique = false;
  std::vector<std::uint16_t> fields;  // field numbers, 0-based
};

// Bounds and default hold a value in the field's storage encoding (value.h), so
// they compare in key order like the field itself.
struct ValidityCheck {
  std::uint16_t field = 0;
  bool required = false;
  std::optional<std::vector<std::uint8_t>> minimum;
  std::optional<std::vector<std::uint8_t>> maximum;
  std::optional<std::vector<std::uint8_t>> defaultValue;
};

struct Reference {
  std::string name;
  std::vector<std::uint16_t> fields;  // this table's fields, 0-based
  std::string masterTable;            // path or file name of the master table
  std::vector<std::string> masterFields;
};

enum AuxRights : std::uint16_t {
  kRightRead = 1,
  kRightInsert = 2,
  kRightUpdate = 4,
  kRightDelete = 8,
  kRightRestructure = 16,
  kRightsAll = 31,
};

struct AuxPassword {
  std::string name;
  std::uint16_t rights = kRightRead;
  std::string hash;  // libsodium crypto_pwhash_str output: salted, slow; never a password
};

inline constexpr std::array<std::uint32_t, 6> kBlockSizes = {1024, 2048, 4096, 8192, 16384, 32768};
inline constexpr std::uint32_t kDefaultBlockSize = 4096;
inline constexpr std::uint16_t kDefaultCodePage = 65001;  // UTF-8
inline constexpr std::uint16_t kTableLevel = 2;           // the format version this code writes

struct TableStructure {
  std::vector<Field> fields;
  std::uint16_t keyFields = 0;  // the primary key is fields [0, keyFields)
  std::vector<Index> indexes;   // secondary indexes only; the primary index is implied by keyFields
  std::vector<ValidityCheck> checks;
  std::vector<Reference> references;
  std::vector<AuxPassword> auxPasswords;
  std::uint32_t blockSize = kDefaultBlockSize;
  std::uint16_t codePage = kDefaultCodePage;
  std::uint16_t restructureVersion = 1;
};

// The ten figures of a table that the properties panel shows.
struct TableFigures {
  std::uint16_t fields = 0;
  std::uint16_t recordSize = 0;
  std::uint16_t indexes = 0;  // the primary index counts as one
  std::uint16_t validities = 0;
  std::uint16_t references = 0;
  std::uint16_t restructureVersion = 0;
  std::uint16_t auxPasswords = 0;
  std::uint16_t codePage = 0;
  std::uint16_t blockSize = 0;
  std::uint16_t tableLevel = 0;
};

std::string_view TypeName(FieldType type);
// "alpha(30)", "long", ... as the command-line tool spells them.
std::string TypeSpelling(const Field& field);
// Parses a type as the command-line tool spells it; nullopt names no type.
std::optional<Field> ParseType(std::string_view spelling);

// Bytes a field takes in a record, and in an index key (after its presence byte).
std::uint16_t StorageWidth(const Field& field);
std::uint16_t KeyWidth(const Field& field);

// Derived layout of a record: a presence bitmap, then each field in order.
struct RecordLayout {
  std::uint16_t bitmapBytes = 0;
  std::vector<std::uint16_t> offsets;  // of each field within the record
  std::uint16_t recordSize = 0;
};
RecordLayout LayoutOf(const std::vector<Field>& fields);

// Every index of the table, the primary index first when there is a key.
std::vector<Index> AllIndexes(const TableStructure& s);
std::uint16_t KeyBytes(const TableStructure& s, const Index& index);

// Checks a structure before a table of `level` is made from it (or when one
// is read); throws Error (kInvalidArgument) naming the field, index, check or
// reference at fault.
void ValidateStructure(const TableStructure& s, std::uint16_t level = kTableLevel);

TableFigures FiguresOf(const TableStructure& s);

}  // namespace tambril
