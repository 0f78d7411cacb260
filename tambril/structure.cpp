/*
 * Describes a table's structure and derives sizes from it: the kTypes table maps each field type
 * to its name and fixed width, and InfoOf searches it for TypeName, ParseType and StorageWidth.
 * LayoutOf and KeyBytes build record offsets and index key lengths from StorageWidth.
 * ValidateStructure checks a whole TableStructure in a fixed order (block size, fields, record
 * fit, keys and indexes, checks, references, auxiliary passwords) and throws at the first fault
 * through Invalid. No state is shared between calls; FiguresOf only counts.
 */
#include "tambril/structure.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "tambril/block.h"
#include "tambril/error.h"
#include "tambril/value.h"
#include "tambril/text.h"

namespace tambril {
namespace {

// Width 0 marks the sized types, whose bytes StorageWidth computes from Field::size instead.
struct TypeInfo {
  FieldType type;
  std::string_view name;
  std::uint16_t width;  // 0: sized by n
};
// ParseType walks this table in order; no two names share a prefix, so the first sized name whose
// pattern fits is the only candidate.
constexpr TypeInfo kTypes[] = {
    {FieldType::kAlpha, "alpha", 0},      {FieldType::kShort, "short", 2},
    {FieldType::kLong, "long", 4},        {FieldType::kAutoInc, "autoinc", 4},
    {FieldType::kNumber, "number", 8},    {FieldType::kMoney, "money", 8},
    {FieldType::kDate, "date", 4},        {FieldType::kTime, "time", 4},
    {FieldType::kTimestamp, "timestamp", 8}, {FieldType::kLogical, "logical", 1},
    {FieldType::kBytes, "bytes", 0},
};

// Linear search; returns nullptr for a FieldType value not listed, which ValidateStructure reports
// as an unknown type.
const TypeInfo* InfoOf(FieldType type) {
  for (const auto& t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

bool IsSized(FieldType type) { return type == FieldType::kAlpha || type == FieldType::kBytes; }

// Marked noreturn so every check can simply call it and rely on control not continuing.
[[noreturn]] void Invalid(const std::string& message) {
  throw Error(ErrorKind::kInvalidArgument, message);
}

void CheckName(const std::string& what, const std::string& name) {
  if (name.empty()) Invalid(what + ": the name is empty");
  // With kMaxNameBytes 31, a 31-byte name passes and a 32-byte one is rejected.
  if (name.size() > kMaxNameBytes)
    Invalid(what + " \"" + name + "\": the name is longer than " + std::to_string(kMaxNameBytes) +
            " bytes");
  if (name.find('\0') != std::string::npos) Invalid(what + ": the name holds a zero byte");
}

// Messages give field numbers 1-based (f + 1) while the list holds them 0-based; the set catches a
// field named twice.
void CheckFieldList(const std::string& what, const std::vector<std::uint16_t>& fields,
                    std::size_t fieldCount) {
  if (fields.empty()) Invalid(what + " names no field");
  if (fields.size() > kMaxIndexFields)
    Invalid(what + " has more than " + std::to_string(kMaxIndexFields) + " fields");
  std::set<std::uint16_t> seen;
  for (auto f : fields) {
    if (f >= fieldCount) Invalid(what + " names field number " + std::to_string(f + 1) + ", which does not exist");
    if (!seen.insert(f).second) Invalid(what + " names a field twice");
  }
}

}  // namespace

std::string_view TypeName(FieldType type) {
  const TypeInfo* info = InfoOf(type);
  return info ? info->name : std::string_view("unknown");
}

// An alpha of size 30 gives "alpha(30)"; a long gives just "long", as unsized types never show
// their size.
std::string TypeSpelling(const Field& field) {
  std::string s(TypeName(field.type));
  if (IsSized(field.type)) s += "(" + std::to_string(field.size) + ")";
  return s;
}

// Matching ignores ASCII case; the Field returned has an empty name, so the caller must supply
// one.
std::optional<Field> ParseType(std::string_view spelling) {
  std::string lower = tambril::AsciiLower(spelling);
  std::string_view s = lower;
  for (const auto& t : kTypes) {
    if (!IsSized(t.type)) {
      if (s == t.name) return Field{"", t.type, 0};
      continue;
    }
    // A sized spelling needs the name, "(", at least one digit and ")": hence the minimum length
    // of the name plus 3.
    if (s.size() < t.name.size() + 3 || s.substr(0, t.name.size()) != t.name ||
        s[t.name.size()] != '(' || s.back() != ')')
      continue;
    // For "alpha(30)" (9 chars, name 5) this takes 2 chars from offset 6: "30".
    std::string_view digits = s.substr(t.name.size() + 1, s.size() - t.name.size() - 2);
    unsigned n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The end-pointer test rejects trailing text such as "3x"; from_chars takes no sign, so "-3"
    // and "+3" fail too.
    if (ec != std::errc() || ptr != digits.data() + digits.size() || n < 1 || n > kMaxSizedField)
      return std::nullopt;
    return Field{"", t.type, static_cast<std::uint16_t>(n)};
  }
  return std::nullopt;
}

std::uint16_t StorageWidth(const Field& field) {
  switch (field.type) {
    case FieldType::kAlpha: return field.size;
    // bytes(5) thus takes 6 bytes in a record.
    case FieldType::kBytes: return static_cast<std::uint16_t>(field.size + 1);  // length byte first
    default: {
      const TypeInfo* info = InfoOf(field.type);
      // A type outside kTypes yields width 0.
      return info ? info->width : 0;
    }
  }
}

// An index key stores a field in the same bytes as the record does.
std::uint16_t KeyWidth(const Field& field) { return StorageWidth(field); }

RecordLayout LayoutOf(const std::vector<Field>& fields) {
  RecordLayout layout;
  // One presence bit per field, rounded up: 3 fields need 1 byte, 9 need 2.
  layout.bitmapBytes = static_cast<std::uint16_t>((fields.size() + 7) / 8);
  std::uint32_t offset = layout.bitmapBytes;
  // For alpha(10), long, bytes(5): offsets 1, 11, 15 and recordSize 21.
  for (const auto& f : fields) {
    layout.offsets.push_back(static_cast<std::uint16_t>(offset));
    offset += StorageWidth(f);
  }
  // Summed in 32 bits and clamped; a validated structure peaks at 255 fields of 256 bytes plus a
  // 32-byte bitmap, 65312, so it stays unclamped.
  layout.recordSize = static_cast<std::uint16_t>(std::min<std::uint32_t>(offset, 0xFFFF));
  return layout;
}

// The primary index is built here, unnamed, unique and over fields 0..keyFields-1; it is never
// stored in s.indexes.
std::vector<Index> AllIndexes(const TableStructure& s) {
  std::vector<Index> all;
  if (s.keyFields > 0) {
    Index primary;
    primary.primary = true;
    primary.unique = true;
    for (std::uint16_t i = 0; i < s.keyFields; ++i) primary.fields.push_back(i);
    all.push_back(std::move(primary));
  }
  all.insert(all.end(), s.indexes.begin(), s.indexes.end());
  return all;
}

std::uint16_t KeyBytes(const TableStructure& s, const Index& index) {
  std::uint32_t n = 0;
  // A long plus an alpha(20) gives (1+4) + (1+20) = 26. at() throws std::out_of_range for a field
  // number past the end.
  for (auto f : index.fields) n += 1u + KeyWidth(s.fields.at(f));  // presence byte + value
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(n, 0xFFFF));
}

void ValidateStructure(const TableStructure& s, std::uint16_t level) {
  if (std::find(kBlockSizes.begin(), kBlockSizes.end(), s.blockSize) == kBlockSizes.end())
    Invalid("block size " + std::to_string(s.blockSize) +
            " is not one of 1024, 2048, 4096, 8192, 16384, 32768");
  if (s.fields.empty()) Invalid("a table needs at least one field");
  if (s.restructureVersion == 0) Invalid("the restructure version must be 1 or more");
  if (s.fields.size() > kMaxFields)
    Invalid("a table holds at most " + std::to_string(kMaxFields) + " fields");
  std::set<std::string> names;
  // Starts from the bitmap bytes and adds each width, as LayoutOf does, but without its 16-bit
  // clamp.
  std::uint32_t recordSize = (static_cast<std::uint32_t>(s.fields.size()) + 7) / 8;
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    const Field& f = s.fields[i];
    std::string what = "field " + std::to_string(i + 1);
    CheckName(what, f.name);
    if (!InfoOf(f.type)) Invalid("field \"" + f.name + "\": unknown type");
    // alpha and bytes need a size of 1 to 255; every other type must carry size 0.
    if (IsSized(f.type) ? (f.size < 1 || f.size > kMaxSizedField) : f.size != 0)
      Invalid("field \"" + f.name + "\": size " + std::to_string(f.size) + " is not allowed for " +
              std::string(TypeName(f.type)));
    // Names are compared lowered, so "Name" and "NAME" clash.
    if (!names.insert(tambril::AsciiLower(f.name)).second) Invalid("field \"" + f.name + "\" is named twice");
    recordSize += StorageWidth(f);
  }
  // Each data block must hold at least one record slot.
  if (SlotBytes(recordSize, level) > PayloadBytes(s.blockSize))
    Invalid("record size " + std::to_string(recordSize) + " does not fit in a " +
            std::to_string(s.blockSize) + "-byte block; choose a larger block size");
  if (s.keyFields > s.fields.size()) Invalid("more key fields than fields");
  if (s.keyFields > kMaxIndexFields)
    Invalid("a primary key has at most " + std::to_string(kMaxIndexFields) + " fields");
  // The implied primary index counts toward kMaxIndexes.
  if (s.indexes.size() + (s.keyFields ? 1 : 0) > kMaxIndexes)
    Invalid("a table has at most " + std::to_string(kMaxIndexes) + " indexes");
  // Rejecting flagged entries here means that in the next loop only the one built by AllIndexes
  // has primary set.
  for (const auto& index : s.indexes)
    if (index.primary) Invalid("index \"" + index.name + "\" is marked primary; the primary key is given by the key fields");
  std::set<std::string> indexNames;
  for (const auto& index : AllIndexes(s)) {
    std::string what = index.primary ? std::string("the primary key") : "index \"" + index.name + "\"";
    if (!index.primary) {
      CheckName("index", index.name);
      if (!indexNames.insert(tambril::AsciiLower(index.name)).second) Invalid(what + " is named twice");
    }
    CheckFieldList(what, index.fields, s.fields.size());
    // An interior block must hold at least three entries for the tree to branch.
    std::uint32_t entry = KeyBytes(s, index) + 10u;
    // For a 1024-byte block the limit is 984, so an entry of 328 (a key of 318 bytes) passes and
    // 329 fails.
    if (3 * entry > s.blockSize - 40)
      Invalid(what + ": its key of " + std::to_string(KeyBytes(s, index)) + " bytes is too long for a " +
              std::to_string(s.blockSize) + "-byte block; choose a larger block size");
  }
  // Each field may have at most one validity check.
  std::set<std::uint16_t> checked;
  for (const auto& c : s.checks) {
    if (c.field >= s.fields.size()) Invalid("a validity check names a field that does not exist");
    const Field& f = s.fields[c.field];
    if (!checked.insert(c.field).second)
      Invalid("field \"" + f.name + "\" has two validity checks");
    for (const auto* v : {&c.minimum, &c.maximum, &c.defaultValue}) {
      if (!*v) continue;
      // Every bound or default given must have the field's stored width and pass CheckStoredValue
      // before any comparison uses it.
      if ((*v)->size() != StorageWidth(f)) Invalid("field \"" + f.name + "\": a validity value has the wrong width");
      if (auto why = CheckStoredValue(f, (*v)->data())) Invalid("field \"" + f.name + "\": a validity value: " + *why);
    }
    if (c.minimum && c.maximum && CompareStored(f, c.minimum->data(), c.maximum->data()) > 0)
      Invalid("field \"" + f.name + "\": the minimum is above the maximum");
    // The default, when present, must lie within whichever bounds are given.
    if (c.defaultValue && ((c.minimum && CompareStored(f, c.defaultValue->data(), c.minimum->data()) < 0) ||
                           (c.maximum && CompareStored(f, c.defaultValue->data(), c.maximum->data()) > 0)))
      Invalid("field \"" + f.name + "\": the default is outside the minimum and maximum");
    // A check that is not required and gives no bound or default is rejected.
    if (!c.required && !c.minimum && !c.maximum && !c.defaultValue)
      Invalid("field \"" + f.name + "\": a validity check that checks nothing");
  }
  if (s.references.size() > kMaxReferences)
    Invalid("a table has at most " + std::to_string(kMaxReferences) + " references");
  std::set<std::string> refNames;
  for (const auto& r : s.references) {
    CheckName("reference", r.name);
    if (!refNames.insert(tambril::AsciiLower(r.name)).second) Invalid("reference \"" + r.name + "\" is named twice");
    CheckFieldList("reference \"" + r.name + "\"", r.fields, s.fields.size());
    if (r.masterTable.empty() || r.masterTable.size() > kMaxPathBytes)
      Invalid("reference \"" + r.name + "\": the master table must be 1 to 260 bytes");
    if (r.masterFields.size() != r.fields.size())
      Invalid("reference \"" + r.name + "\": it names " + std::to_string(r.fields.size()) +
              " fields but " + std::to_string(r.masterFields.size()) + " master fields");
    for (const auto& m : r.masterFields) CheckName("reference \"" + r.name + "\" master field", m);
  }
  if (s.auxPasswords.size() > kMaxAuxPasswords)
    Invalid("a table has at most " + std::to_string(kMaxAuxPasswords) + " auxiliary passwords");
  std::set<std::string> auxNames;
  for (const auto& a : s.auxPasswords) {
    CheckName("auxiliary password", a.name);
    if (!auxNames.insert(tambril::AsciiLower(a.name)).second)
      Invalid("auxiliary password \"" + a.name + "\" is named twice");
    // rights must be a nonzero subset of the five bits in kRightsAll; 32 or 33 fail.
    if (a.rights == 0 || (a.rights & ~kRightsAll) != 0)
      Invalid("auxiliary password \"" + a.name + "\": rights must be a nonzero set of read, insert, update, delete, restructure");
    // The hash must be non-empty, below kPasswordHashBytes and free of zero bytes.
    if (a.hash.empty() || a.hash.size() >= kPasswordHashBytes || a.hash.find('\0') != std::string::npos)
      Invalid("auxiliary password \"" + a.name + "\": the password hash is missing or malformed");
  }
}

// recordSize comes from LayoutOf, so it is clamped at 0xFFFF; the index count includes the primary
// key when keyFields is nonzero, and tableLevel is always kTableLevel.
TableFigures FiguresOf(const TableStructure& s) {
  TableFigures f;
  f.fields = static_cast<std::uint16_t>(s.fields.size());
  f.recordSize = LayoutOf(s.fields).recordSize;
  f.indexes = static_cast<std::uint16_t>(s.indexes.size() + (s.keyFields ? 1 : 0));
  f.validities = static_cast<std::uint16_t>(s.checks.size());
  f.references = static_cast<std::uint16_t>(s.references.size());
  f.restructureVersion = s.restructureVersion;
  f.auxPasswords = static_cast<std::uint16_t>(s.auxPasswords.size());
  f.codePage = s.codePage;
  f.blockSize = static_cast<std::uint16_t>(s.blockSize);
  f.tableLevel = kTableLevel;
  return f;
}

}  // namespace tambril
