// Records on their way from a damaged table to the new one: converting from
// the file's structure to the descriptor's, making a broken record storable
// for review, and the records of the side tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tambril/structure.h"

namespace ravlin::rebuild {

// True when records of `a` can be used in `b` byte for byte (same fields,
// types and sizes in the same order).
bool SameRecordLayout(const tambril::TableStructure& a, const tambril::TableStructure& b);
// True when the two structures describe the same table apart from the
// restructure version.
bool SameStructure(const tambril::TableStructure& a, const tambril::TableStructure& b);

// Converts records of one structure into another: fields are matched by name
// (same name: equal after mapping A-Z to a-z); a field of the new structure
// without a match stays empty, a field of the old one without a match is
// dropped. Values of the same type are copied (a text or byte string may grow
// or, when it fits, shrink); other types go through their text form.
class RecordConverter {
 public:
  RecordConverter(const tambril::TableStructure& from, const tambril::TableStructure& to);

  // Writes the converted record to `out` (the new record size). Returns why
  // a value could not be carried over; `out` then holds the record with those
  // fields left empty. A record that is not valid in `from` must be made so
  // first (Sanitize). `failed`, when given, receives the new fields whose
  // value was left empty.
  std::optional<std::string> convert(const std::uint8_t* in, std::uint8_t* out,
                                     std::vector<std::size_t>* failed = nullptr) const;
  bool identity() const { return identity_; }
  // Fields of the old structure that no field of the new one takes.
  std::vector<std::size_t> unmatched() const;

 private:
  const tambril::TableStructure& from_;
  const tambril::TableStructure& to_;
  tambril::RecordLayout fromLayout_;
  tambril::RecordLayout toLayout_;
  std::vector<int> source_;  // per new field: old field number, or -1
  bool identity_;
};

// Makes a record that breaks the format's value rules storable: presence
// bits past the last field are cleared, an empty field's stray bytes zeroed
// and each invalid value left empty. Returns what was changed, with the
// bytes that were removed, in hex.
std::string Sanitize(const std::vector<tambril::Field>& fields, const tambril::RecordLayout& layout,
                     std::uint8_t* record);

// The structure of the key-violation and problem tables: the table's fields,
// none of them a key, no index, check, reference or password, plus a reason
// text field when one fits.
//
//   field 1..F   the fields of the new table, same names, types and sizes
//   "Rebuild Reason" (or "Rebuild Reason 2", ... when the table has a field
//                of that name) alpha(n), n up to 255 as the block allows: why
//                the record is here. Left out when the table already has 255
//                fields or no block size leaves room for it.
//
// The block size is the table's, or the next larger one that holds a record.
class SideTable {
 public:
  explicit SideTable(const tambril::TableStructure& table);

  const tambril::TableStructure& structure() const { return structure_; }
  std::size_t recordSize() const { return layout_.recordSize; }
  bool hasReason() const { return hasReason_; }
  // Builds the side-table record from a valid record of the table.
  void build(const std::uint8_t* record, const std::string& reason, std::uint8_t* out) const;

 private:
  tambril::TableStructure structure_;
  tambril::RecordLayout tableLayout_;
  tambril::RecordLayout layout_;
  bool hasReason_ = false;
};

// Text for a stored value, "(empty)" for an absent field; the record must be
// valid.
std::string ValueText(const tambril::TableStructure& s, const tambril::RecordLayout& layout,
                      const std::uint8_t* record, std::uint16_t field);

// "Name = x, City = y" for an index's fields.
std::string KeyText(const tambril::TableStructure& s, const tambril::RecordLayout& layout,
                    const tambril::Index& index, const std::uint8_t* record);

// Cuts a text to `limit` bytes (marking the cut with "...") and drops zero bytes.
std::string Fit(std::string text, std::size_t limit);

// Largest valid autoincrement value among the record's autoinc fields, 0 if none.
std::uint32_t MaxAutoInc(const tambril::TableStructure& s, const tambril::RecordLayout& layout,
                         const std::uint8_t* record);

}  // namespace ravlin::rebuild
