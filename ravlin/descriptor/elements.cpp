/*
 * Translates between a table's structure and the seven element arrays of a structure descriptor,
 * in both directions. EncodeElements turns a header into the arrays' bytes and their counts.
 * DecodeDescriptor and DecodeElements read a descriptor back into a structure, checking every
 * number, text, reserved byte and cross-reference, and stop at the first problem by throwing
 * DescriptorError through Bad. The decoding order is fixed: fields, then indexes (they need the
 * field names), then key flags, then references, then parameters (these give the references their
 * master fields). CheckFillLayout vets a descriptor before the library writes into it.
 */
#include "ravlin/descriptor/elements.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>

#include "tambril/block.h"
#include "tambril/coding.h"
#include "tambril/error.h"
#include "tambril/value.h"
#include "tambril/text.h"

namespace ravlin {
namespace {

using tambril::GetU16;
using tambril::PutU16;

constexpr const char* kArrayNames[kArrayCount] = {"fields",           "indexes",    "auxiliary passwords",
                                                  "validity checks",  "references", "optional parameters",
                                                  "optional parameter data"};

// Limits of the element counts of arrays 1 to 6.
constexpr std::size_t kMaxParams = 5 + tambril::kMaxReferences;
// Array 4 allows one check per field. Array 6 allows the five fixed parameters that EncodeElements
// always writes, plus one master-fields parameter per reference.
constexpr std::array<std::size_t, 6> kMaxCounts = {tambril::kMaxFields,        tambril::kMaxIndexes,
                                                   tambril::kMaxAuxPasswords,  tambril::kMaxFields,
                                                   tambril::kMaxReferences,    kMaxParams};

[[noreturn]] void Bad(const std::string& what) { throw DescriptorError(what); }

// Element numbers are 0-based here and printed 1-based. For example, Where(2, 0, "primary") gives
// "array 2 (indexes), element 1, primary".
std::string Where(std::size_t array, std::size_t element, const char* field) {
  return "array " + std::to_string(array) + " (" + kArrayNames[array - 1] + "), element " +
         std::to_string(element + 1) + ", " + field;
}

// A text field: 1..(size-1) bytes of text (or none when `mayBeEmpty`), then
// zero bytes to the end.
std::string Text(const std::uint8_t* p, std::size_t size, bool mayBeEmpty, const std::string& where) {
  // The whole field is validated before it is read, so bytes after the terminating zero must be
  // zero too. An empty text is refused unless the caller allows it.
  if (!tambril::IsCleanText(p, size))
    Bad(where + ": not a text ended by a zero byte within " + std::to_string(size) +
        " bytes and zero-padded after it");
  std::string t = tambril::GetText(p, size);
  if (t.empty() && !mayBeEmpty) Bad(where + ": empty");
  return t;
}

void Zero(const std::uint8_t* p, std::size_t size, const std::string& where) {
  if (!tambril::IsZero(p, size)) Bad(where + ": reserved bytes are not zero");
}

std::uint16_t Flag(const std::uint8_t* p, const std::string& where) {
  const std::uint16_t v = GetU16(p);
  // Values are 16 bits wide, and any value other than 0 or 1 is refused rather than read as true.
  if (v > 1) Bad(where + ": " + std::to_string(v) + " is neither 0 nor 1");
  return v;
}

// Field numbers: k 1-based numbers below or at `fieldCount`, then zeros.
std::vector<std::uint16_t> FieldList(const std::uint8_t* p, std::size_t k, std::size_t fieldCount,
                                     const std::string& where) {
  // All kMaxIndexFields slots are read whatever k is. Example: with k = 2 and fieldCount = 5,
  // entries 3, 1, 0, … give {2, 0}. A nonzero third entry, a 0 or 6 among the first two, or 3
  // named twice is an error.
  std::vector<std::uint16_t> out;
  std::set<std::uint16_t> seen;
  for (std::size_t i = 0; i < tambril::kMaxIndexFields; ++i) {
    const std::uint16_t n = GetU16(p + 2 * i);
    if (i >= k) {
      if (n != 0) Bad(where + ": entry " + std::to_string(i + 1) + " past the field count is not 0");
      continue;
    }
    if (n < 1 || n > fieldCount)
      Bad(where + ": entry " + std::to_string(i + 1) + " names field " + std::to_string(n) + " of " +
          std::to_string(fieldCount));
    if (!seen.insert(n).second) Bad(where + ": field " + std::to_string(n) + " is named twice");
    out.push_back(static_cast<std::uint16_t>(n - 1));
  }
  return out;
}

// A decimal number of at most 10 digits in [lo, hi], as a text of one unit.
std::uint64_t Decimal(const std::uint8_t* unit, std::uint64_t lo, std::uint64_t hi, const std::string& where) {
  // At most 10 digits, so the value cannot overflow 64 bits. For example, "4096" passes for
  // 1024..32768, while "4096 " or "4k" fail.
  const std::string t = Text(unit, kUnitBytes, false, where);
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.size() > 10 || ec != std::errc() || ptr != t.data() + t.size() ||
      !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    Bad(where + ": \"" + t + "\" is not a decimal number");
  if (v < lo || v > hi)
    Bad(where + ": " + t + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
  return v;
}

bool AllZero(const std::uint8_t* p, std::size_t n) { return tambril::IsZero(p, n); }

// Elements in use: trailing all-zero elements are unused room.
std::size_t Used(const std::uint8_t* array, std::size_t count, std::size_t elementBytes) {
  while (count > 0 && AllZero(array + (count - 1) * elementBytes, elementBytes)) --count;
  // Only trailing all-zero elements are dropped. An all-zero element between used ones is still
  // decoded, and its element number 0 then fails.
  return count;
}

// Nonzero gap bytes mean a descriptor laid out for another address width.
void CheckGaps(const std::uint8_t* d) {
  // Only arrays 1 to 5 have the 4 gap bytes. The count of array 6 is followed directly by its
  // address.
  for (std::size_t a = 1; a <= 5; ++a)
    if (!AllZero(d + Descriptor::CountOffset(a) + 2, 4))
      Bad("array " + std::to_string(a) + ": the 4 bytes between its count and its address are not zero "
          "(a descriptor laid out for another address width?)");
}

struct Param {
  std::string name;
  std::uint16_t units = 1;
  std::vector<std::uint8_t> value;  // units x 128 bytes
};

// A fixed parameter takes one unit: its decimal text, zero-padded to 128 bytes.
void PutParam(std::vector<Param>& params, const std::string& name, const std::string& text) {
  Param p;
  p.name = name;
  p.value.assign(kUnitBytes, 0);
  tambril::PutText(p.value.data(), kUnitBytes, text);
  params.push_back(std::move(p));
}

}  // namespace

// Builds the arrays in the descriptor's element layouts. Every count is an element count, except
// array 7, whose count is the number of 128-byte units the parameter values take.
EncodedElements EncodeElements(const tambril::TableHeader& header) {
  const tambril::TableStructure& s = header.structure;
  const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
  const std::vector<tambril::Index> indexes = tambril::AllIndexes(s);
  EncodedElements out;

  // Array 6 and 7 first: their counts follow from the references.
  std::vector<Param> params;
  // The five fixed parameters are always written, so array 6 always holds at least five elements.
  PutParam(params, kParamBlockSize, std::to_string(s.blockSize));
  PutParam(params, kParamCodePage, std::to_string(s.codePage));
  PutParam(params, kParamRestructureVersion, std::to_string(s.restructureVersion));
  PutParam(params, kParamTableLevel, std::to_string(header.tableLevel));
  PutParam(params, kParamNextAutoInc, std::to_string(header.nextAutoInc));
  for (std::size_t r = 0; r < s.references.size(); ++r) {
    const auto& names = s.references[r].masterFields;
    Param p;
    p.name = kParamMasterFields + std::to_string(r + 1);
    // Four 32-byte names fit in a unit, and there is always at least one unit. For example, 5
    // master fields take (5 + 3) / 4 = 2 units of 256 bytes, with names at 0, 32, 64, 96 and 128.
    p.units = static_cast<std::uint16_t>(std::max<std::size_t>(1, (names.size() + 3) / 4));
    p.value.assign(p.units * kUnitBytes, 0);
    for (std::size_t m = 0; m < names.size(); ++m) tambril::PutText(p.value.data() + 32 * m, 32, names[m]);
    params.push_back(std::move(p));
  }

  // Array 7 has no elements of its own. Its count is set from the unit total at the end.
  const std::size_t counts[kArrayCount] = {s.fields.size(), indexes.size(), s.auxPasswords.size(), s.checks.size(),
                                          s.references.size(), params.size(), 0};
  for (std::size_t a = 0; a < 6; ++a) {
    if (counts[a] > 0xFFFF) throw std::length_error("too many elements for a descriptor array");
    out.counts[a] = static_cast<std::uint16_t>(counts[a]);
    out.arrays[a].assign(counts[a] * kElementBytes[a], 0);
  }

  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    namespace e = field_element;
    std::uint8_t* p = out.arrays[0].data() + i * e::kBytes;
    const tambril::Field& f = s.fields[i];
    PutU16(p + e::kNumber, static_cast<std::uint16_t>(i + 1));
    tambril::PutText(p + e::kName, 32, f.name);
    PutU16(p + e::kType, static_cast<std::uint16_t>(f.type));
    PutU16(p + e::kSize, f.size);
    PutU16(p + e::kOffset, layout.offsets[i]);
    PutU16(p + e::kWidth, tambril::StorageWidth(f));
    // The key flag is 1 for exactly the first keyFields fields, which decoding checks against the
    // primary index.
    PutU16(p + e::kKey, i < s.keyFields ? 1 : 0);
  }
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    namespace e = index_element;
    std::uint8_t* p = out.arrays[1].data() + i * e::kBytes;
    const tambril::Index& x = indexes[i];
    // The primary index's name bytes stay zero, as decoding requires.
    if (!x.primary) tambril::PutText(p + e::kName, 32, x.name);
    PutU16(p + e::kNumber, static_cast<std::uint16_t>(i + 1));
    PutU16(p + e::kFieldCount, static_cast<std::uint16_t>(x.fields.size()));
    for (std::size_t k = 0; k < x.fields.size(); ++k) {
      // Field numbers are stored 1-based, each beside its field's name.
      PutU16(p + e::kFields + 2 * k, static_cast<std::uint16_t>(x.fields[k] + 1));
      tambril::PutText(p + e::kFieldNames + 32 * k, 32, s.fields[x.fields[k]].name);
    }
    PutU16(p + e::kUnique, x.unique ? 1 : 0);
    PutU16(p + e::kPrimary, x.primary ? 1 : 0);
    PutU16(p + e::kKeyLength, tambril::KeyBytes(s, x));
  }
  for (std::size_t i = 0; i < s.auxPasswords.size(); ++i) {
    namespace e = aux_element;
    std::uint8_t* p = out.arrays[2].data() + i * e::kBytes;
    const tambril::AuxPassword& a = s.auxPasswords[i];
    tambril::PutText(p + e::kName, 32, a.name);
    PutU16(p + e::kRights, a.rights);
    tambril::PutText(p + e::kHash, e::kHashBytes, a.hash);
  }
  for (std::size_t i = 0; i < s.checks.size(); ++i) {
    namespace e = check_element;
    std::uint8_t* p = out.arrays[3].data() + i * e::kBytes;
    const tambril::ValidityCheck& c = s.checks[i];
    const tambril::Field& f = s.fields[c.field];
    PutU16(p + e::kField, static_cast<std::uint16_t>(c.field + 1));
    PutU16(p + e::kRequired, c.required ? 1 : 0);
    PutU16(p + e::kFlags, static_cast<std::uint16_t>((c.minimum ? e::kHasMinimum : 0) |
                                                     (c.maximum ? e::kHasMaximum : 0) |
                                                     (c.defaultValue ? e::kHasDefault : 0)));
    PutU16(p + e::kWidth, tambril::StorageWidth(f));
    const std::optional<std::vector<std::uint8_t>>* values[] = {&c.minimum, &c.maximum, &c.defaultValue};
    const std::size_t at[] = {e::kMinimum, e::kMaximum, e::kDefault};
    const std::size_t textAt[] = {e::kMinimumText, e::kMaximumText, e::kDefaultText};
    for (int v = 0; v < 3; ++v) {
      if (!*values[v]) continue;
      std::memcpy(p + at[v], (*values[v])->data(), std::min((*values[v])->size(), e::kValueBytes));
      // The text form is given only when it fits and reads back as the value.
      std::string text;
      tambril::FormatValue(f, (*values[v])->data(), text);
      std::vector<std::uint8_t> back(tambril::StorageWidth(f));
      // The text is written only when it leaves room for its terminating zero, ParseValue reports
      // no error, and parsing it gives back the stored bytes. Decoding demands the same of any
      // text it is given.
      if (text.size() < e::kTextBytes && !tambril::ParseValue(f, text, back.data()) && back == **values[v])
        tambril::PutText(p + textAt[v], e::kTextBytes, text);
    }
  }
  for (std::size_t i = 0; i < s.references.size(); ++i) {
    namespace e = reference_element;
    std::uint8_t* p = out.arrays[4].data() + i * e::kBytes;
    const tambril::Reference& r = s.references[i];
    tambril::PutText(p + e::kName, 32, r.name);
    tambril::PutText(p + e::kMasterTable, e::kMasterTableBytes, r.masterTable);
    PutU16(p + e::kFieldCount, static_cast<std::uint16_t>(r.fields.size()));
    for (std::size_t k = 0; k < r.fields.size(); ++k)
      PutU16(p + e::kFields + 2 * k, static_cast<std::uint16_t>(r.fields[k] + 1));
  }
  // A running count of units in array 7. Each parameter's offset field holds the first unit of its
  // value.
  std::size_t unit = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    namespace e = field_element;
    std::uint8_t* p = out.arrays[5].data() + i * e::kBytes;
    PutU16(p + e::kNumber, static_cast<std::uint16_t>(i + 1));
    tambril::PutText(p + e::kName, 32, params[i].name);
    PutU16(p + e::kType, static_cast<std::uint16_t>(tambril::FieldType::kAlpha));
    PutU16(p + e::kSize, params[i].units);
    PutU16(p + e::kOffset, static_cast<std::uint16_t>(unit));
    PutU16(p + e::kWidth, static_cast<std::uint16_t>(params[i].units * kUnitBytes));
    out.arrays[6].insert(out.arrays[6].end(), params[i].value.begin(), params[i].value.end());
    unit += params[i].units;
  }
  if (unit > 0xFFFF) throw std::length_error("too many units for a descriptor array");
  // Array 7's count is in units, so the caller's room for it is measured in 128-byte units too.
  out.counts[6] = static_cast<std::uint16_t>(unit);
  return out;
}

// Counts are the caller's room. The elements actually read are those before the trailing all-zero
// ones. Limits and addresses are checked before any element is read.
void DecodeElements(const std::array<std::uint16_t, 6>& counts,
                    const std::array<const std::uint8_t*, kArrayCount>& arrays, DescriptorContents& out) {
  for (std::size_t a = 0; a < 6; ++a) {
    if (counts[a] > kMaxCounts[a])
      Bad("array " + std::to_string(a + 1) + " (" + kArrayNames[a] + "): count " + std::to_string(counts[a]) +
          " is over its limit of " + std::to_string(kMaxCounts[a]));
    if (counts[a] > 0 && arrays[a] == nullptr)
      Bad("array " + std::to_string(a + 1) + " (" + kArrayNames[a] + "): count " + std::to_string(counts[a]) +
          " but no address");
  }
  std::array<std::size_t, 6> n{};
  for (std::size_t a = 0; a < 6; ++a) n[a] = counts[a] ? Used(arrays[a], counts[a], kElementBytes[a]) : 0;
  // An array whose elements are all zero counts as empty, so a descriptor with room for fields but
  // none filled in is refused here.
  if (n[0] == 0) Bad("array 1 (fields): no field");

  tambril::TableStructure s;
  // Array 1: fields. Offsets and widths are checked once every type is known.
  std::vector<std::uint16_t> keyFlags;
  // Each element must carry its 1-based position. Alpha and bytes fields need a size in
  // 1..kMaxSizedField, and every other type needs size 0.
  for (std::size_t i = 0; i < n[0]; ++i) {
    namespace e = field_element;
    const std::uint8_t* p = arrays[0] + i * e::kBytes;
    if (GetU16(p + e::kNumber) != i + 1)
      Bad(Where(1, i, "field number") + ": " + std::to_string(GetU16(p + e::kNumber)) + " is not " +
          std::to_string(i + 1));
    tambril::Field f;
    f.name = Text(p + e::kName, 32, false, Where(1, i, "name"));
    const std::uint16_t type = GetU16(p + e::kType);
    if (type < 1 || type > 11) Bad(Where(1, i, "type") + ": " + std::to_string(type) + " is no type code (1..11)");
    f.type = static_cast<tambril::FieldType>(type);
    if (GetU16(p + e::kSubtype) != 0) Bad(Where(1, i, "subtype") + ": not 0");
    f.size = GetU16(p + e::kSize);
    const bool sized = f.type == tambril::FieldType::kAlpha || f.type == tambril::FieldType::kBytes;
    if (sized ? (f.size < 1 || f.size > tambril::kMaxSizedField) : f.size != 0)
      Bad(Where(1, i, "size") + ": " + std::to_string(f.size) + " is not allowed for " +
          std::string(tambril::TypeName(f.type)));
    keyFlags.push_back(Flag(p + e::kKey, Where(1, i, "key flag")));
    Zero(p + e::kReserved, e::kBytes - e::kReserved, Where(1, i, "reserved bytes"));
    s.fields.push_back(std::move(f));
  }
  const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
  // Widths and offsets are compared only after every field is known, since LayoutOf works on the
  // whole field list.
  for (std::size_t i = 0; i < n[0]; ++i) {
    namespace e = field_element;
    const std::uint8_t* p = arrays[0] + i * e::kBytes;
    if (GetU16(p + e::kWidth) != tambril::StorageWidth(s.fields[i]))
      Bad(Where(1, i, "width") + ": " + std::to_string(GetU16(p + e::kWidth)) + " is not the field's width " +
          std::to_string(tambril::StorageWidth(s.fields[i])));
    if (GetU16(p + e::kOffset) != layout.offsets[i])
      Bad(Where(1, i, "offset") + ": " + std::to_string(GetU16(p + e::kOffset)) + " is not the field's offset " +
          std::to_string(layout.offsets[i]));
  }
  const std::size_t fieldCount = s.fields.size();

  // Array 2: indexes.
  for (std::size_t i = 0; i < n[1]; ++i) {
    namespace e = index_element;
    const std::uint8_t* p = arrays[1] + i * e::kBytes;
    tambril::Index x;
    // Only element 1 may be the primary index. It must be unique and unnamed, and it is not kept
    // in s.indexes: it is recorded as keyFields instead.
    x.primary = Flag(p + e::kPrimary, Where(2, i, "primary"));
    x.unique = Flag(p + e::kUnique, Where(2, i, "unique"));
    if (x.primary && i != 0) Bad(Where(2, i, "primary") + ": only element 1 may be the primary index");
    if (x.primary && !x.unique) Bad(Where(2, i, "unique") + ": the primary index is unique");
    if (x.primary) Zero(p + e::kName, 32, Where(2, i, "name (the primary index has none)"));
    else x.name = Text(p + e::kName, 32, false, Where(2, i, "name"));
    if (GetU16(p + e::kNumber) != i + 1)
      Bad(Where(2, i, "index number") + ": " + std::to_string(GetU16(p + e::kNumber)) + " is not " +
          std::to_string(i + 1));
    const std::uint16_t k = GetU16(p + e::kFieldCount);
    if (k < 1 || k > tambril::kMaxIndexFields) Bad(Where(2, i, "field count") + ": " + std::to_string(k) + " is outside 1..16");
    x.fields = FieldList(p + e::kFields, k, fieldCount, Where(2, i, "field numbers"));
    // Each of the first k name slots must repeat the name of the field its number names. The slots
    // after those must be zero.
    for (std::size_t j = 0; j < tambril::kMaxIndexFields; ++j) {
      const std::uint8_t* name = p + e::kFieldNames + 32 * j;
      if (j >= k) {
        Zero(name, 32, Where(2, i, "field names"));
        continue;
      }
      if (Text(name, 32, false, Where(2, i, "field names")) != s.fields[x.fields[j]].name)
        Bad(Where(2, i, "field names") + ": name " + std::to_string(j + 1) + " is not the name of field " +
            std::to_string(x.fields[j] + 1));
    }
    if (x.primary) {
      // The primary index must cover fields 1..k in order. For example, k = 2 with fields {0, 1}
      // passes, while {1, 0} fails.
      for (std::size_t j = 0; j < x.fields.size(); ++j)
        if (x.fields[j] != j) Bad(Where(2, i, "field numbers") + ": the primary index covers fields 1.." + std::to_string(k) + " in order");
      s.keyFields = k;
    } else {
      s.indexes.push_back(x);
    }
    Zero(p + e::kReserved1, 2, Where(2, i, "reserved bytes"));
    Zero(p + e::kReserved2, e::kBytes - e::kReserved2, Where(2, i, "reserved bytes"));
  }
  // This can only be checked now, because keyFields is known only once the primary index has been
  // read.
  for (std::size_t i = 0; i < fieldCount; ++i)
    if (keyFlags[i] != (i < s.keyFields ? 1u : 0u))
      Bad(Where(1, i, "key flag") + ": disagrees with the primary index (element 1 of array 2)");
  {
    const std::vector<tambril::Index> all = tambril::AllIndexes(s);
    // AllIndexes(s) is compared position by position with the elements, which is the order
    // EncodeElements writes them in.
    for (std::size_t i = 0; i < n[1]; ++i) {
      const std::uint8_t* p = arrays[1] + i * index_element::kBytes;
      const std::uint16_t kb = tambril::KeyBytes(s, all[i]);
      if (GetU16(p + index_element::kKeyLength) != kb)
        Bad(Where(2, i, "key length") + ": " + std::to_string(GetU16(p + index_element::kKeyLength)) +
            " is not " + std::to_string(kb));
    }
  }

  // Array 3: auxiliary passwords.
  for (std::size_t i = 0; i < n[2]; ++i) {
    namespace e = aux_element;
    const std::uint8_t* p = arrays[2] + i * e::kBytes;
    tambril::AuxPassword a;
    a.name = Text(p + e::kName, 32, false, Where(3, i, "name"));
    a.rights = GetU16(p + e::kRights);
    // The rights must be a nonzero subset of kRightsAll.
    if (a.rights == 0 || (a.rights & ~tambril::kRightsAll) != 0)
      Bad(Where(3, i, "rights") + ": " + std::to_string(a.rights) + " is not a nonzero set of the five rights");
    Zero(p + e::kReserved1, 2, Where(3, i, "reserved bytes"));
    a.hash = Text(p + e::kHash, e::kHashBytes, false, Where(3, i, "password hash"));
    Zero(p + e::kReserved2, e::kBytes - e::kReserved2, Where(3, i, "reserved bytes"));
    s.auxPasswords.push_back(std::move(a));
  }

  // Array 4: validity checks.
  for (std::size_t i = 0; i < n[3]; ++i) {
    namespace e = check_element;
    const std::uint8_t* p = arrays[3] + i * e::kBytes;
    tambril::ValidityCheck c;
    const std::uint16_t field = GetU16(p + e::kField);
    if (field < 1 || field > fieldCount)
      Bad(Where(4, i, "field number") + ": " + std::to_string(field) + " names no field of " + std::to_string(fieldCount));
    c.field = static_cast<std::uint16_t>(field - 1);
    const tambril::Field& f = s.fields[c.field];
    c.required = Flag(p + e::kRequired, Where(4, i, "required"));
    const std::uint16_t flags = GetU16(p + e::kFlags);
    if (flags & ~(e::kHasMinimum | e::kHasMaximum | e::kHasDefault)) Bad(Where(4, i, "flags") + ": unknown bits");
    const std::size_t w = tambril::StorageWidth(f);
    if (GetU16(p + e::kWidth) != w)
      Bad(Where(4, i, "width") + ": " + std::to_string(GetU16(p + e::kWidth)) + " is not the width " +
          std::to_string(w) + " of field \"" + f.name + "\"");
    std::optional<std::vector<std::uint8_t>>* values[] = {&c.minimum, &c.maximum, &c.defaultValue};
    const std::uint16_t bits[] = {e::kHasMinimum, e::kHasMaximum, e::kHasDefault};
    const std::size_t at[] = {e::kMinimum, e::kMaximum, e::kDefault};
    const std::size_t textAt[] = {e::kMinimumText, e::kMaximumText, e::kDefaultText};
    const char* names[] = {"minimum", "maximum", "default"};
    const char* textNames[] = {"minimum text", "maximum text", "default text"};
    // An absent value needs zero value bytes and an empty text. A present value must pass
    // CheckStoredValue and be zero after its width. Any text given must parse back to exactly the
    // same bytes.
    for (int v = 0; v < 3; ++v) {
      const std::uint8_t* value = p + at[v];
      const std::string text = Text(p + textAt[v], e::kTextBytes, true, Where(4, i, textNames[v]));
      if (!(flags & bits[v])) {
        Zero(value, e::kValueBytes, Where(4, i, names[v]) + " (absent)");
        if (!text.empty()) Bad(Where(4, i, textNames[v]) + ": given for an absent value");
        continue;
      }
      if (auto why = tambril::CheckStoredValue(f, value)) Bad(Where(4, i, names[v]) + ": " + *why);
      Zero(value + w, e::kValueBytes - w, Where(4, i, names[v]) + " (after the value)");
      *values[v] = std::vector<std::uint8_t>(value, value + w);
      if (!text.empty()) {
        std::vector<std::uint8_t> parsed(w);
        if (auto why = tambril::ParseValue(f, text, parsed.data()))
          Bad(Where(4, i, textNames[v]) + ": " + *why);
        if (parsed != **values[v]) Bad(Where(4, i, textNames[v]) + ": \"" + text + "\" is not the stored value");
      }
    }
    Zero(p + e::kReserved, e::kBytes - e::kReserved, Where(4, i, "reserved bytes"));
    s.checks.push_back(std::move(c));
  }

  // Array 5: references (their master field names come from array 6).
  for (std::size_t i = 0; i < n[4]; ++i) {
    namespace e = reference_element;
    const std::uint8_t* p = arrays[4] + i * e::kBytes;
    tambril::Reference r;
    r.name = Text(p + e::kName, 32, false, Where(5, i, "name"));
    r.masterTable = Text(p + e::kMasterTable, e::kMasterTableBytes, false, Where(5, i, "master table"));
    const std::uint16_t k = GetU16(p + e::kFieldCount);
    // The same 1..16 limit as index field counts applies. The master fields are left empty until
    // their parameter in array 6 is read.
    if (k < 1 || k > tambril::kMaxIndexFields) Bad(Where(5, i, "field count") + ": " + std::to_string(k) + " is outside 1..16");
    r.fields = FieldList(p + e::kFields, k, fieldCount, Where(5, i, "field numbers"));
    Zero(p + e::kReserved, e::kBytes - e::kReserved, Where(5, i, "reserved bytes"));
    s.references.push_back(std::move(r));
  }

  // Arrays 6 and 7: parameters, their values packed in order.
  std::set<std::string> seen;
  std::vector<bool> masterGiven(s.references.size(), false);
  // Values must be packed in order with no gap. For example, the five fixed parameters take units
  // 0 to 4, a two-unit master-fields parameter must start at 5, and the next parameter at 7.
  std::size_t unit = 0;
  for (std::size_t i = 0; i < n[5]; ++i) {
    namespace e = field_element;
    const std::uint8_t* p = arrays[5] + i * e::kBytes;
    if (GetU16(p + e::kNumber) != i + 1)
      Bad(Where(6, i, "parameter number") + ": " + std::to_string(GetU16(p + e::kNumber)) + " is not " +
          std::to_string(i + 1));
    const std::string name = Text(p + e::kName, 32, false, Where(6, i, "name"));
    // Names are compared in ASCII lower case, both for duplicates and for recognising a parameter.
    if (!seen.insert(tambril::AsciiLower(name)).second) Bad(Where(6, i, "name") + ": \"" + name + "\" is given twice");
    if (GetU16(p + e::kType) != static_cast<std::uint16_t>(tambril::FieldType::kAlpha))
      Bad(Where(6, i, "type") + ": not 1 (text)");
    if (GetU16(p + e::kSubtype) != 0) Bad(Where(6, i, "subtype") + ": not 0");
    const std::uint16_t units = GetU16(p + e::kSize);
    if (units < 1 || units > 4) Bad(Where(6, i, "units") + ": " + std::to_string(units) + " is outside 1..4");
    if (GetU16(p + e::kOffset) != unit)
      Bad(Where(6, i, "first unit") + ": " + std::to_string(GetU16(p + e::kOffset)) +
          " is not the next unit of array 7 (" + std::to_string(unit) + ")");
    if (GetU16(p + e::kWidth) != units * kUnitBytes) Bad(Where(6, i, "width") + ": not units x 128");
    if (GetU16(p + e::kKey) != 0) Bad(Where(6, i, "key flag") + ": not 0");
    Zero(p + e::kReserved, e::kBytes - e::kReserved, Where(6, i, "reserved bytes"));
    // Array 7 has no count, so its extent is known only from the units that array 6 claims.
    if (arrays[6] == nullptr) Bad("array 7 (optional parameter data): no address, but array 6 names units");
    const std::uint8_t* value = arrays[6] + unit * kUnitBytes;
    const std::string where = "array 7 (optional parameter data), value of \"" + name + "\"";
    auto scalar = [&](std::uint64_t lo, std::uint64_t hi) {
      if (units != 1) Bad(Where(6, i, "units") + ": \"" + name + "\" takes one unit");
      return Decimal(value, lo, hi, where);
    };
    const std::string lower = tambril::AsciiLower(name);
    const std::string master = tambril::AsciiLower(kParamMasterFields);
    if (lower == tambril::AsciiLower(kParamBlockSize)) {
      const auto v = static_cast<std::uint32_t>(scalar(1024, 32768));
      // The value must be one of kBlockSizes, not just lie within the range.
      if (std::find(tambril::kBlockSizes.begin(), tambril::kBlockSizes.end(), v) == tambril::kBlockSizes.end())
        Bad(where + ": " + std::to_string(v) + " is not a block size");
      out.blockSize = v;
    } else if (lower == tambril::AsciiLower(kParamCodePage)) {
      out.codePage = static_cast<std::uint16_t>(scalar(0, 65535));
    } else if (lower == tambril::AsciiLower(kParamRestructureVersion)) {
      out.restructureVersion = static_cast<std::uint16_t>(scalar(1, 65535));
    } else if (lower == tambril::AsciiLower(kParamTableLevel)) {
      // The level of the table the descriptor was filled from; the rebuild
      // writes the current level whatever it says.
      scalar(tambril::kOldestTableLevel, tambril::kTableLevel);
    } else if (lower == tambril::AsciiLower(kParamNextAutoInc)) {
      out.nextAutoInc = static_cast<std::uint32_t>(scalar(1, 0x80000000u));
    } else if (lower.rfind(master, 0) == 0) {
      std::uint8_t number[kUnitBytes] = {};
      tambril::PutText(number, kUnitBytes, name.substr(master.size()));
      const std::size_t r = Decimal(number, 1, std::max<std::size_t>(1, s.references.size()), Where(6, i, "name")) - 1;
      if (r >= s.references.size()) Bad(Where(6, i, "name") + ": there is no reference " + std::to_string(r + 1));
      if (masterGiven[r]) Bad(Where(6, i, "name") + ": reference " + std::to_string(r + 1) + " has its master fields twice");
      tambril::Reference& ref = s.references[r];
      // The units must match the reference's field count. For example, 5 fields need 2 units, and
      // name slots 6 to 8 must then be zero.
      if (units != (ref.fields.size() + 3) / 4)
        Bad(Where(6, i, "units") + ": " + std::to_string(ref.fields.size()) + " names take " +
            std::to_string((ref.fields.size() + 3) / 4) + " units");
      for (std::size_t m = 0; m < units * 4u; ++m) {
        const std::uint8_t* slot = value + 32 * m;
        if (m < ref.fields.size()) ref.masterFields.push_back(Text(slot, 32, false, where + ", name " + std::to_string(m + 1)));
        else Zero(slot, 32, where + ", unused name " + std::to_string(m + 1));
      }
      masterGiven[r] = true;
    } else {
      Bad(Where(6, i, "name") + ": \"" + name + "\" is no known parameter");
    }
    unit += units;
  }
  // Every reference must get its master fields from exactly one parameter.
  for (std::size_t r = 0; r < s.references.size(); ++r)
    if (!masterGiven[r])
      Bad("array 5 (references), element " + std::to_string(r + 1) + ": no \"" + kParamMasterFields +
          std::to_string(r + 1) + "\" parameter gives its master fields");

  // Parameters that are not given leave the structure's own values in place. Tambril errors from
  // the whole-structure check are rethrown as DescriptorError.
  if (out.blockSize) s.blockSize = *out.blockSize;
  if (out.codePage) s.codePage = *out.codePage;
  if (out.restructureVersion) s.restructureVersion = *out.restructureVersion;
  try {
    tambril::ValidateStructure(s);
  } catch (const tambril::Error& e) {
    Bad(std::string("structure: ") + e.what());
  }
  out.structure = std::move(s);
}

// Vets a descriptor before the library writes into its arrays. It checks the gap bytes, the counts
// against their limits, that an address exists wherever there is room, and that no array's extent
// wraps the address space or overlaps the descriptor or an earlier array.
void CheckFillLayout(const std::uint8_t* d, std::size_t room7) {
  CheckGaps(d);
  struct Range {
    std::size_t array;  // 0: the descriptor itself
    std::uintptr_t first, end;
  };
  const auto self = reinterpret_cast<std::uintptr_t>(d);
  // The descriptor's own bytes are the first range, so no array may be placed over it.
  std::vector<Range> ranges = {{0, self, self + Descriptor::kSize}};
  for (std::size_t a = 1; a <= kArrayCount; ++a) {
    const std::string array = "array " + std::to_string(a) + " (" + kArrayNames[a - 1] + ")";
    const std::size_t room = a <= 6 ? DescriptorCount(d, a) : room7;
    if (a <= 6 && room > kMaxCounts[a - 1])
      Bad(array + ": count " + std::to_string(room) + " is over its limit of " + std::to_string(kMaxCounts[a - 1]) +
          " (a descriptor laid out for another address width?)");
    if (room == 0) continue;
    const auto first = reinterpret_cast<std::uintptr_t>(DescriptorAddress(d, a));
    if (first == 0) Bad(array + ": count " + std::to_string(room) + " but no address");
    const std::uintptr_t bytes = room * kElementBytes[a - 1];
    // Checked before first + bytes is formed, so the overlap test never sees a wrapped end.
    if (first > UINTPTR_MAX - bytes)
      Bad(array + ": its " + std::to_string(bytes) + " bytes would run past the end of the address space");
    // Half-open ranges: an array at A with room for 2 fields takes [A, A + 124). An array starting
    // at A + 100 would overlap it, while one starting at A + 124 would not.
    for (const Range& r : ranges)
      if (first < r.end && r.first < first + bytes)
        Bad(array + ": overlaps " + (r.array == 0 ? std::string("the descriptor itself")
                                                   : "array " + std::to_string(r.array)));
    ranges.push_back({a, first, first + bytes});
  }
}

// Reads the three texts, then requires bytes 554..621 to be zero and the gaps to be clear, before
// it gathers the counts and addresses for DecodeElements.
DescriptorContents DecodeDescriptor(const std::uint8_t* d) {
  DescriptorContents out;
  out.tableName = Text(d + Descriptor::kTableName, Descriptor::kTableNameBytes, false, "table name");
  out.driverType = Text(d + Descriptor::kDriverType, Descriptor::kDriverTypeBytes, false, "driver type");
  out.errorTable = Text(d + Descriptor::kErrorTable, Descriptor::kErrorTableBytes, false, "error table name");
  Zero(d + Descriptor::kErrorTable + Descriptor::kErrorTableBytes,
       Descriptor::kArrays - Descriptor::kErrorTable - Descriptor::kErrorTableBytes, "bytes 554..621");
  CheckGaps(d);
  std::array<std::uint16_t, 6> counts{};
  std::array<const std::uint8_t*, kArrayCount> arrays{};
  for (std::size_t a = 1; a <= kArrayCount; ++a) {
    if (a <= 6) counts[a - 1] = DescriptorCount(d, a);
    arrays[a - 1] = static_cast<const std::uint8_t*>(DescriptorAddress(d, a));
  }
  DecodeElements(counts, arrays, out);
  return out;
}

}  // namespace ravlin
