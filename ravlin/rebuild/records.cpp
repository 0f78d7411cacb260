/*
 * Carries records from a damaged table's structure to the new one and builds the text and records
 * that report on them. RecordConverter pairs each new field with an old one by lowercase name
 * once, at construction, and convert() reuses that pairing for every record. A record that breaks
 * the value rules goes through Sanitize() before conversion, since convert() assumes valid input.
 * SideTable derives the key-violation and problem structure from the table's and, through build(),
 * turns a valid table record into one of its records with the reason cut by Fit(). ValueText,
 * KeyText and MaxAutoInc read valid records for reports and for the next autoincrement value.
 */
#include "ravlin/rebuild/records.h"

#include <algorithm>
#include <cstring>

#include "tambril/block.h"
#include "tambril/coding.h"
#include "tambril/header.h"
#include "tambril/value.h"
#include "tambril/text.h"

namespace ravlin::rebuild {
namespace {

// Two lowercase digits per byte, high nibble first: bytes 0x0a 0xff give "0aff"; n of 0 gives an
// empty string.
std::string Hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// Names compare exactly here, while the converter matches them case-insensitively: a field renamed
// only by case is no identity, yet it still converts.
bool SameField(const tambril::Field& a, const tambril::Field& b) {
  return a.name == b.name && a.type == b.type && a.size == b.size;
}

}  // namespace

bool SameRecordLayout(const tambril::TableStructure& a, const tambril::TableStructure& b) {
  if (a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i)
    if (!SameField(a.fields[i], b.fields[i])) return false;
  return true;
}

bool SameStructure(const tambril::TableStructure& a, const tambril::TableStructure& b) {
  tambril::TableHeader x, y;
  x.structure = a;
  y.structure = b;
  // Both copies get the same version, so the encoded blobs can differ only in what else the header
  // encodes.
  x.structure.restructureVersion = y.structure.restructureVersion = 1;
  return tambril::EncodeHeaderBlob(x) == tambril::EncodeHeaderBlob(y);
}

RecordConverter::RecordConverter(const tambril::TableStructure& from, const tambril::TableStructure& to)
    : from_(from),
      to_(to),
      fromLayout_(tambril::LayoutOf(from.fields)),
      toLayout_(tambril::LayoutOf(to.fields)),
      identity_(SameRecordLayout(from, to)) {
  // For each new field, the first old field with an equal lowercased name wins, so of two old
  // fields differing only by case the later is never taken.
  for (const tambril::Field& f : to.fields) {
    int match = -1;
    for (std::size_t i = 0; i < from.fields.size() && match < 0; ++i)
      if (tambril::AsciiLower(from.fields[i].name) == tambril::AsciiLower(f.name)) match = static_cast<int>(i);
    source_.push_back(match);
  }
}

// Old fields A, B, C and new A, C give source_ {0, 2}, so only field 1 is unmatched.
std::vector<std::size_t> RecordConverter::unmatched() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < from_.fields.size(); ++i)
    if (std::find(source_.begin(), source_.end(), static_cast<int>(i)) == source_.end()) out.push_back(i);
  return out;
}

std::optional<std::string> RecordConverter::convert(const std::uint8_t* in, std::uint8_t* out,
                                                    std::vector<std::size_t>* failed) const {
  // The whole record, bitmap included, is copied without checking any value.
  if (identity_) {
    std::memcpy(out, in, toLayout_.recordSize);
    return std::nullopt;
  }
  // Zeroing first leaves every presence bit clear, so new fields without a match stay empty and
  // only fields that carry over set their bit.
  std::memset(out, 0, toLayout_.recordSize);
  std::string problems;
  for (std::size_t j = 0; j < to_.fields.size(); ++j) {
    const int i = source_[j];
    // An unmatched or absent field is neither converted nor reported as failed.
    if (i < 0 || !tambril::FieldPresent(in, static_cast<std::size_t>(i))) continue;
    const tambril::Field& src = from_.fields[static_cast<std::size_t>(i)];
    const tambril::Field& dst = to_.fields[j];
    const std::uint8_t* v = in + fromLayout_.offsets[static_cast<std::size_t>(i)];
    std::uint8_t* w = out + toLayout_.offsets[j];
    const std::uint16_t dstWidth = tambril::StorageWidth(dst);
    bool ok = false;
    std::string why;
    // A byte string's first byte is its length, so 5 data bytes use 6; the message then reports 5,
    // the data length.
    if (src.type == dst.type && (src.type == tambril::FieldType::kAlpha || src.type == tambril::FieldType::kBytes)) {
      // Text and byte strings keep their bytes when they fit the new size.
      const std::size_t used = src.type == tambril::FieldType::kAlpha
                                   ? tambril::GetText(v, src.size).size()
                                   : static_cast<std::size_t>(v[0]) + 1;
      if (used <= dstWidth) {
        std::memcpy(w, v, used);
        ok = true;
      } else {
        // The value itself goes into the reason: the record is kept for
        // review with the field empty.
        std::string text;
        tambril::FormatValue(src, v, text);
        why = "\"" + text + "\" needs " + std::to_string(src.type == tambril::FieldType::kAlpha ? used : used - 1) +
              " bytes, more than its new size " + std::to_string(dst.size);
      }
    } else if (src.type == dst.type) {
      std::memcpy(w, v, dstWidth);
      ok = true;
    } else {
      // Different types go through text: a parse error supplies the reason, and a parse that
      // succeeds must still pass CheckStoredValue, else a generic reason is used.
      std::string text;
      tambril::FormatValue(src, v, text);
      if (auto e = tambril::ParseValue(dst, text, w)) why = "\"" + text + "\" does not fit " + tambril::TypeSpelling(dst) + ": " + *e;
      else ok = !tambril::CheckStoredValue(dst, w).has_value();
      if (!ok && why.empty()) why = "\"" + text + "\" is not a valid " + tambril::TypeSpelling(dst);
    }
    if (ok) {
      tambril::SetFieldPresent(out, j, true);
    } else {
      // The destination is zeroed again because a parse may have left bytes behind; its presence
      // bit stays clear and reasons are joined with "; ".
      std::memset(w, 0, dstWidth);
      if (failed) failed->push_back(j);
      problems += (problems.empty() ? "" : "; ") + std::string("field \"") + dst.name + "\" left empty: " + why;
    }
  }
  if (problems.empty()) return std::nullopt;
  return problems;
}

std::string Sanitize(const std::vector<tambril::Field>& fields, const tambril::RecordLayout& layout,
                     std::uint8_t* record) {
  std::string changes;
  auto note = [&](const std::string& s) { changes += (changes.empty() ? "" : "; ") + s; };
  // Bits from the field count up to the end of the bitmap are padding: 10 fields in 2 bitmap bytes
  // check bits 10 through 15.
  for (std::size_t bit = fields.size(); bit < layout.bitmapBytes * 8u; ++bit)
    if (tambril::FieldPresent(record, bit)) {
      tambril::SetFieldPresent(record, bit, false);
      note("presence bit " + std::to_string(bit) + " past the last field cleared");
    }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::uint8_t* v = record + layout.offsets[i];
    const std::size_t w = tambril::StorageWidth(fields[i]);
    if (!tambril::FieldPresent(record, i)) {
      if (!tambril::IsZero(v, w)) {
        note("field \"" + fields[i].name + "\" is empty but held bytes " + Hex(v, w));
        std::memset(v, 0, w);
      }
      continue;
    }
    // A present but invalid value is zeroed and marked absent, with its old bytes in the note.
    if (auto why = tambril::CheckStoredValue(fields[i], v)) {
      note("field \"" + fields[i].name + "\" left empty: " + *why + " (bytes " + Hex(v, w) + ")");
      std::memset(v, 0, w);
      tambril::SetFieldPresent(record, i, false);
    }
  }
  // An empty string means nothing in the record had to change.
  return changes;
}

SideTable::SideTable(const tambril::TableStructure& table) : tableLayout_(tambril::LayoutOf(table.fields)) {
  structure_.fields = table.fields;
  structure_.codePage = table.codePage;
  structure_.blockSize = table.blockSize;
  // The reason field is added only while the table leaves a field number free.
  if (table.fields.size() < tambril::kMaxFields) {
    std::string name = "Rebuild Reason";
    // Tries "Rebuild Reason", then "Rebuild Reason 2", "3" and so on until no field has that name
    // ignoring case.
    for (int n = 2;; ++n) {
      const bool taken = std::any_of(table.fields.begin(), table.fields.end(),
                                     [&](const tambril::Field& f) { return tambril::AsciiLower(f.name) == tambril::AsciiLower(name); });
      if (!taken) break;
      name = "Rebuild Reason " + std::to_string(n);
    }
    // The bitmap is sized for one more field, rounded up: 8 fields need 9 bits, so 2 bytes.
    const std::size_t bitmap = (table.fields.size() + 1 + 7) / 8;
    const std::size_t widths = tableLayout_.recordSize - tableLayout_.bitmapBytes;
    // Only block sizes at least the table's are tried; one whose payload the record already fills
    // is skipped, and a room under 16 bytes is passed over except at the last size in the list.
    for (std::uint32_t bs : tambril::kBlockSizes) {
      if (bs < table.blockSize) continue;
      // A slot is a status byte, the record and its record check; the
      // reason takes what is left, up to 255.
      const std::size_t used = tambril::SlotBytes(bitmap + widths, tambril::kTableLevel);
      if (used >= tambril::PayloadBytes(bs)) continue;
      const std::size_t room = std::min<std::size_t>(tambril::kMaxSizedField, tambril::PayloadBytes(bs) - used);
      if (room < 16 && bs != tambril::kBlockSizes.back()) continue;
      structure_.blockSize = bs;
      structure_.fields.push_back(tambril::Field{name, tambril::FieldType::kAlpha, static_cast<std::uint16_t>(room)});
      hasReason_ = true;
      break;
    }
  }
  // Without a reason field the side record is the table record, so the table's own block size
  // holds it.
  if (!hasReason_) {
    // The table's own block size holds its record, but it may be a larger one than given.
    structure_.blockSize = table.blockSize;
  }
  layout_ = tambril::LayoutOf(structure_.fields);
}

// The table's bitmap bytes are copied into the side bitmap, which may be a byte longer with that
// extra byte left zero; the field bytes then follow the side bitmap.
void SideTable::build(const std::uint8_t* record, const std::string& reason, std::uint8_t* out) const {
  std::memset(out, 0, layout_.recordSize);
  std::memcpy(out, record, tableLayout_.bitmapBytes);
  std::memcpy(out + layout_.bitmapBytes, record + tableLayout_.bitmapBytes,
              tableLayout_.recordSize - tableLayout_.bitmapBytes);
  if (!hasReason_) return;
  // The reason is the last field; an empty text after Fit leaves it absent.
  const std::size_t f = structure_.fields.size() - 1;
  const std::string text = Fit(reason, structure_.fields[f].size);
  if (text.empty()) return;
  std::memcpy(out + layout_.offsets[f], text.data(), text.size());
  tambril::SetFieldPresent(out, f, true);
}

std::string ValueText(const tambril::TableStructure& s, const tambril::RecordLayout& layout,
                      const std::uint8_t* record, std::uint16_t field) {
  if (!tambril::FieldPresent(record, field)) return "(empty)";
  std::string out;
  tambril::FormatValue(s.fields[field], record + layout.offsets[field], out);
  return out;
}

// Each index field number is looked up in the structure and joined as "name = value".
std::string KeyText(const tambril::TableStructure& s, const tambril::RecordLayout& layout, const tambril::Index& index,
                    const std::uint8_t* record) {
  std::string out;
  for (std::size_t i = 0; i < index.fields.size(); ++i) {
    if (i) out += ", ";
    out += s.fields[index.fields[i]].name + " = " + ValueText(s, layout, record, index.fields[i]);
  }
  return out;
}

std::string Fit(std::string text, std::size_t limit) {
  // Zero bytes go first, then the cut: a 300-byte text with limit 255 keeps 252 bytes plus "...";
  // below a limit of 3 the cut has no marker.
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  if (text.size() > limit) {
    text.resize(limit >= 3 ? limit - 3 : limit);
    if (limit >= 3) text += "...";
  }
  return text;
}

std::uint32_t MaxAutoInc(const tambril::TableStructure& s, const tambril::RecordLayout& layout,
                         const std::uint8_t* record) {
  std::uint32_t best = 0;
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    if (s.fields[i].type != tambril::FieldType::kAutoInc || !tambril::FieldPresent(record, i)) continue;
    // The stored word is read as signed, so only values from 1 up count: 7 and 0x80000000 give 7.
    const auto v = static_cast<std::int32_t>(tambril::GetU32(record + layout.offsets[i]));
    if (v >= 1) best = std::max(best, static_cast<std::uint32_t>(v));
  }
  return best;
}

}  // namespace ravlin::rebuild
