// Field values in their three forms: text (the command-line tool's CSV dialect),
// storage (fixed width inside a record, little-endian) and key (order-preserving
// bytes inside an index, so that memcmp order is value order).
//
// Storage forms, by type:
//   alpha(n)   n bytes: the text, then zero bytes; at least one nonzero byte, no zero byte inside
//   short      2 bytes signed;  long, autoinc 4 bytes signed (autoinc >= 1)
//   number     8 bytes IEEE double, finite, never negative zero
//   money      8 bytes signed count of hundredths
//   date       4 bytes signed day number, 0 = 0001-01-01, up to 9999-12-31
//   time       4 bytes unsigned seconds since midnight, below 86400
//   timestamp  8 bytes signed seconds since 0001-01-01 00:00:00, up to 9999-12-31 23:59:59
//   logical    1 byte, 0 or 1
//   bytes(n)   1 length byte (1..n), the bytes, then zero bytes
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tambril/coding.h"
#include "tambril/structure.h"

namespace tambril {

// Parses non-empty text into the field's storage form at dst (StorageWidth
// bytes, fully written). Returns an error message, or nullopt on success.
std::optional<std::string> ParseValue(const Field& field, std::string_view text, std::uint8_t* dst);

// Appends the text form of a stored value (which must be valid).
void FormatValue(const Field& field, const std::uint8_t* src, std::string& out);

// Checks a stored value against the type's rules; returns why it is invalid.
std::optional<std::string> CheckStoredValue(const Field& field, const std::uint8_t* src);

// Writes the key form (KeyWidth bytes) of a stored value. Inline: a check
// encodes a key or two of every record.
inline void EncodeKeyValue(const Field& field, const std::uint8_t* src, std::uint8_t* dst) {
  switch (field.type) {
    case FieldType::kAlpha:
      std::memcpy(dst, src, field.size);  // zero padding sorts a prefix first
      return;
    case FieldType::kShort:
      PutBE16(dst, static_cast<std::uint16_t>(GetU16(src) ^ 0x8000u));
      return;
    case FieldType::kLong:
    case FieldType::kAutoInc:
    case FieldType::kDate:
      PutBE32(dst, GetU32(src) ^ 0x80000000u);
      return;
    case FieldType::kTime:
      PutBE32(dst, GetU32(src));
      return;
    case FieldType::kMoney:
    case FieldType::kTimestamp:
      PutBE64(dst, GetU64(src) ^ (1ull << 63));
      return;
    case FieldType::kNumber: {
      std::uint64_t bits = GetU64(src);
      PutBE64(dst, (bits >> 63) ? ~bits : bits | (1ull << 63));
      return;
    }
    case FieldType::kLogical:
      dst[0] = src[0];
      return;
    case FieldType::kBytes:
      // Data first, length last: a shorter value that is a prefix sorts first.
      std::memcpy(dst, src + 1, field.size);
      dst[field.size] = src[0];
      return;
  }
}

// The inverse of EncodeKeyValue: the storage form (StorageWidth bytes) of a
// key form.
void DecodeKeyValue(const Field& field, const std::uint8_t* src, std::uint8_t* dst);

// An index key as text for a report: `Name = "Smith", City = (empty)`; a
// value that decodes to no valid storage form is named as such.
std::string DescribeKey(const TableStructure& s, const Index& index, const std::uint8_t* key);

// Three-way comparison of two stored values of the same field, in key order.
int CompareStored(const Field& field, const std::uint8_t* a, const std::uint8_t* b);

// Day numbers and civil dates (proleptic Gregorian).
std::int32_t DaysFromCivil(int year, unsigned month, unsigned day);
void CivilFromDays(std::int32_t days, int& year, unsigned& month, unsigned& day);
inline constexpr std::int32_t kMaxDay = 3652058;  // 9999-12-31
inline constexpr std::int64_t kSecondsPerDay = 86400;

// Records: a presence bitmap (bit i of byte i/8 set: field i holds a value),
// then each field's storage form. An absent field's bytes are all zero.
inline bool FieldPresent(const std::uint8_t* record, std::size_t i) {
  return (record[i / 8] >> (i % 8)) & 1u;
}
inline void SetFieldPresent(std::uint8_t* record, std::size_t i, bool present) {
  auto bit = static_cast<std::uint8_t>(1u << (i % 8));
  record[i / 8] = present ? static_cast<std::uint8_t>(record[i / 8] | bit)
                          : static_cast<std::uint8_t>(record[i / 8] & ~bit);
}

// Checks a whole record against the format's rules (not the validity checks):
// bits past the last field clear, absent fields zero, present values valid.
// Returns a message naming the field at fault.
std::optional<std::string> CheckRecord(const std::vector<Field>& fields, const RecordLayout& layout,
                                       const std::uint8_t* record);

// The common case of CheckRecord, without building messages: true when the
// record certainly passes; false when CheckRecord must say why (it may then
// still pass). Whole fields at a time, from a list of each field's place,
// width and type made once.
class RecordRules {
 public:
  RecordRules(const std::vector<Field>& fields, const RecordLayout& layout);
  bool looksSound(const std::uint8_t* r) const {
    if (!allChecked_ || (bitmapBytes_ && (r[bitmapBytes_ - 1] & spareBits_))) return false;
    for (const Rule& rule : rules_) {
      const std::uint8_t* v = r + rule.offset;
      const std::size_t w = rule.width;
      if (!((r[rule.field / 8] >> (rule.field % 8)) & 1u)) {
        if (!IsZero(v, w)) return false;
        continue;
      }
      switch (rule.type) {
        case FieldType::kShort:
        case FieldType::kLong:
        case FieldType::kMoney:
          break;
        case FieldType::kAlpha:
          if (!TextThenZeros(v, w)) return false;
          break;
        case FieldType::kDate: {
          const auto d = static_cast<std::int32_t>(GetU32(v));
          if (d < 0 || d > kMaxDay) return false;
          break;
        }
        case FieldType::kLogical:
          if (v[0] > 1) return false;
          break;
        default:
          if (CheckStoredValue((*fields_)[rule.field], v)) return false;
      }
    }
    return true;
  }

 private:
  struct Rule {
    std::uint32_t offset, width, field;
    FieldType type;
  };
  const std::vector<Field>* fields_;
  std::vector<Rule> rules_;
  std::size_t bitmapBytes_ = 0;
  std::uint8_t spareBits_ = 0;  // presence bits past the last field, in the bitmap's last byte
  bool allChecked_ = true;
};

// Checks a record against the table's validity checks and key rules; returns a
// message naming the field at fault.
std::optional<std::string> CheckValidity(const TableStructure& s, const RecordLayout& layout,
                                         const std::uint8_t* record);

// Key of a record in one index: per field a presence byte (0 absent, 1 present)
// and the key form (zero when absent). KeyBytes(s, index) bytes.
void EncodeIndexKey(const TableStructure& s, const RecordLayout& layout, const Index& index,
                    const std::uint8_t* record, std::uint8_t* key);

// EncodeIndexKey with what it looks up per field looked up once, and the
// commonest key forms written here, inline: a check or a rebuild encodes a
// key or two of every record.
class KeyEncoder {
 public:
  // Keeps pointers to s's fields: s must outlive the encoder, unchanged.
  KeyEncoder(const TableStructure& s, const RecordLayout& layout, const Index& index);
  // KeyBytes(s, index) bytes at `key`, as EncodeIndexKey writes them.
  void encode(const std::uint8_t* record, std::uint8_t* key) const {
    for (const Part& p : parts_) {
      const std::uint8_t* v = record + p.offset;
      if (!FieldPresent(record, p.bit)) {
        *key++ = 0;
        std::memset(key, 0, p.width);
      } else {
        *key++ = 1;
        switch (p.form) {
          case Form::kCopy: CopyFew(key, v, p.width); break;
          case Form::kSigned32: PutBE32(key, GetU32(v) ^ 0x80000000u); break;
          case Form::kSigned64: PutBE64(key, GetU64(v) ^ (std::uint64_t{1} << 63)); break;
          case Form::kOther: EncodeKeyValue(*p.field, v, key); break;
        }
      }
      key += p.width;
    }
  }

 private:
  enum class Form : std::uint8_t { kCopy, kSigned32, kSigned64, kOther };
  struct Part {
    const Field* field;
    std::uint32_t offset, width, bit;
    Form form;
  };
  std::vector<Part> parts_;
};

// An index key of one 4-byte integer field (long, autoincrement or date),
// read from a record as a number that sorts as the key form does: absent
// first, then by value. A check or a rebuild compares each record's primary
// key with the one before: the key form written out and read back at once
// would wait for the writes, the number does not.
class NumberKey {
 public:
  // None where the index is not such a key.
  static std::optional<NumberKey> Of(const TableStructure& s, const RecordLayout& layout, const Index& index) {
    if (index.fields.size() != 1) return std::nullopt;
    const FieldType t = s.fields[index.fields[0]].type;
    if (t != FieldType::kLong && t != FieldType::kAutoInc && t != FieldType::kDate) return std::nullopt;
    return NumberKey(index.fields[0], layout.offsets[index.fields[0]]);
  }
  std::int64_t of(const std::uint8_t* record) const {
    return FieldPresent(record, field_) ? std::int64_t{static_cast<std::int32_t>(GetU32(record + offset_))}
                                        : std::numeric_limits<std::int64_t>::min();
  }

 private:
  NumberKey(std::size_t field, std::size_t offset) : field_(field), offset_(offset) {}
  std::size_t field_, offset_;
};

}  // namespace tambril
