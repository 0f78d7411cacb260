/*
 * Encodes and decodes a table's header. The header is a fixed part followed by entries for fields,
 * indexes, validity checks, references and auxiliary passwords, and it is stored twice at the
 * start of the file as two copies of header blocks. EncodeHeaderBlob lays the header out as one
 * zero-filled blob, and EncodeHeaderCopy cuts that blob into sealed blocks for copy 0 or copy 1.
 * DecodeHeaderBlob checks counts, reserved bytes, derived lengths and block accounting, and
 * returns the first problem as text. Reading goes through a Source, either memory or an InputFile
 * read block by block: ReadCopy rebuilds one copy from its blocks, and Find tries block sizes,
 * prefers copy 0 and settles disagreements with copy 1 by data-block votes.
 */
#include "tambril/header.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "tambril/block.h"
#include "tambril/coding.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/value.h"

namespace tambril {
namespace {

// Offsets within the fixed part of the blob.
enum : std::size_t {
  // Each offset follows from the width of the value before it. The level is 16 bits at 8, so the
  // code page starts at 10. The record count is 64 bits at 32, so the next autoincrement value
  // starts at 40.
  kOffMagic = 0,
  kOffLevel = 8,
  kOffCodePage = 10,
  kOffBlockSize = 12,
  kOffTableId = 16,
  kOffHeaderBlocks = 24,
  kOffBlockCount = 28,
  kOffRecordCount = 32,
  kOffNextAutoInc = 40,
  kOffRestructure = 44,
  kOffFieldCount = 46,
  kOffRecordSize = 48,
  kOffKeyFields = 50,
  kOffIndexCount = 52,
  kOffCheckCount = 54,
  kOffReferenceCount = 56,
  kOffAuxCount = 58,
  kOffFirstData = 60,
  kOffLastData = 64,
  kOffDataBlocks = 68,
  kOffFirstFree = 72,
  kOffFreeBlocks = 76,
  kOffBlobLength = 80,
  kOffSlotsPerBlock = 84,
  kOffReserved = 86,  // up to 128, zero
};

// Index flags share one byte of an index entry; decoding rejects any other bit.
enum : std::uint8_t { kIndexPrimary = 1, kIndexUnique = 2 };
// The minimum, maximum and default bits also say which of the three value slots hold a value; a
// slot whose bit is clear must be all zeros.
enum : std::uint8_t { kCheckRequired = 1, kCheckMin = 2, kCheckMax = 4, kCheckDefault = 8 };

// The same sum sizes the encoded blob and checks the stored blob length on decode, so both sides
// agree on where each entry section starts.
std::size_t BlobSize(std::size_t fields, std::size_t indexes, std::size_t checks, std::size_t refs,
                     std::size_t aux) {
  return kHeaderFixedBytes + fields * kFieldEntryBytes + indexes * kIndexEntryBytes +
         checks * kCheckEntryBytes + refs * kReferenceEntryBytes + aux * kAuxEntryBytes;
}

// Writes only fields.size() numbers; the unused slots stay zero because the blob was created
// zero-filled.
void PutFieldList(std::uint8_t* p, const std::vector<std::uint16_t>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) PutU16(p + 2 * i, fields[i]);
}

// A field list: `count` numbers, then zero up to 16 entries.
std::optional<std::string> GetFieldList(const std::uint8_t* p, std::size_t count,
                                        std::vector<std::uint16_t>& out) {
  // Appends to `out` rather than replacing it. Requiring the unused slots to be zero keeps one
  // encoding per list.
  if (count < 1 || count > kMaxIndexFields) return "field count " + std::to_string(count) + " is outside 1..16";
  for (std::size_t i = 0; i < count; ++i) out.push_back(GetU16(p + 2 * i));
  if (!IsZero(p + 2 * count, 2 * (kMaxIndexFields - count))) return "unused field numbers are not zero";
  return std::nullopt;
}

// `mayBeEmpty` is passed only for index names, because the primary index of a keyed table must
// have an empty name (see the check on the first index below).
std::optional<std::string> GetName(const std::uint8_t* p, std::string& out, bool mayBeEmpty = false) {
  if (!IsCleanText(p, 32)) return "name field is not a zero-terminated, zero-padded text";
  out = GetText(p, 32);
  if (out.empty() && !mayBeEmpty) return "name is empty";
  return std::nullopt;
}

}  // namespace

// The primary index is not in s.indexes; a keyed table counts one extra index entry for it.
std::size_t HeaderBlobSize(const TableStructure& s) {
  return BlobSize(s.fields.size(), s.indexes.size() + (s.keyFields ? 1 : 0), s.checks.size(),
                  s.references.size(), s.auxPasswords.size());
}

// A ceiling division. For example, a 5000-byte blob with 4000 payload bytes per block needs 2
// blocks per copy.
std::uint32_t HeaderBlocksPerCopy(const TableStructure& s) {
  std::size_t payload = PayloadBytes(s.blockSize);
  return static_cast<std::uint32_t>((HeaderBlobSize(s) + payload - 1) / payload);
}

std::vector<std::uint8_t> EncodeHeaderBlob(const TableHeader& h) {
  const TableStructure& s = h.structure;
  // Decoding requires that, on a keyed table, the first entry of this list be an unnamed primary
  // unique index over fields 0 to keyFields-1.
  const std::vector<Index> indexes = AllIndexes(s);
  // Zero-filled, so reserved bytes, unused list slots and the bytes after short values come out
  // zero, as decoding demands.
  std::vector<std::uint8_t> blob(HeaderBlobSize(s), 0);
  std::uint8_t* p = blob.data();
  std::memcpy(p + kOffMagic, kHeaderMagic, 8);
  PutU16(p + kOffLevel, h.tableLevel);
  PutU16(p + kOffCodePage, s.codePage);
  PutU32(p + kOffBlockSize, s.blockSize);
  PutU64(p + kOffTableId, h.tableId);
  PutU32(p + kOffHeaderBlocks, h.headerBlocks);
  PutU32(p + kOffBlockCount, h.blockCount);
  PutU64(p + kOffRecordCount, h.recordCount);
  PutU32(p + kOffNextAutoInc, h.nextAutoInc);
  PutU16(p + kOffRestructure, s.restructureVersion);
  PutU16(p + kOffFieldCount, static_cast<std::uint16_t>(s.fields.size()));
  // Record size and slots per block are derived, but they are stored so decoding can recheck them
  // once the field types are validated.
  PutU16(p + kOffRecordSize, LayoutOf(s.fields).recordSize);
  PutU16(p + kOffKeyFields, s.keyFields);
  PutU16(p + kOffIndexCount, static_cast<std::uint16_t>(indexes.size()));
  PutU16(p + kOffCheckCount, static_cast<std::uint16_t>(s.checks.size()));
  PutU16(p + kOffReferenceCount, static_cast<std::uint16_t>(s.references.size()));
  PutU16(p + kOffAuxCount, static_cast<std::uint16_t>(s.auxPasswords.size()));
  PutU32(p + kOffFirstData, h.firstData);
  PutU32(p + kOffLastData, h.lastData);
  PutU32(p + kOffDataBlocks, h.dataBlocks);
  PutU32(p + kOffFirstFree, h.firstFree);
  PutU32(p + kOffFreeBlocks, h.freeBlocks);
  PutU32(p + kOffBlobLength, static_cast<std::uint32_t>(blob.size()));
  PutU16(p + kOffSlotsPerBlock,
         static_cast<std::uint16_t>(SlotsPerDataBlock(s.blockSize, LayoutOf(s.fields).recordSize, h.tableLevel)));
  p += kHeaderFixedBytes;

  for (const Field& f : s.fields) {
    PutText(p, 32, f.name);
    PutU8(p + 32, static_cast<std::uint8_t>(f.type));
    PutU16(p + 34, f.size);
    p += kFieldEntryBytes;
  }
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const Index& x = indexes[i];
    // An index with no tree entry is written as an all-zero tree. Decoding then requires its entry
    // count to equal the record count, so this holds only for a table with no records.
    const IndexTree t = i < h.trees.size() ? h.trees[i] : IndexTree{};
    PutText(p, 32, x.name);
    PutU8(p + 32, static_cast<std::uint8_t>((x.primary ? kIndexPrimary : 0) | (x.unique ? kIndexUnique : 0)));
    PutU8(p + 33, static_cast<std::uint8_t>(x.fields.size()));
    PutU16(p + 34, KeyBytes(s, x));
    PutFieldList(p + 36, x.fields);
    // Bytes 74 and 75 and the bytes from 92 on are left zero; decoding checks them as reserved.
    PutU32(p + 68, t.root);
    PutU16(p + 72, t.height);
    PutU32(p + 76, t.firstLeaf);
    PutU32(p + 80, t.blocks);
    PutU64(p + 84, t.entries);
    p += kIndexEntryBytes;
  }
  for (const ValidityCheck& c : s.checks) {
    PutU16(p, c.field);
    PutU8(p + 2, static_cast<std::uint8_t>((c.required ? kCheckRequired : 0) | (c.minimum ? kCheckMin : 0) |
                                           (c.maximum ? kCheckMax : 0) | (c.defaultValue ? kCheckDefault : 0)));
    // The pointer array lets one loop write the three optional values into consecutive kValueBytes
    // slots starting at byte 4.
    const std::optional<std::vector<std::uint8_t>>* values[] = {&c.minimum, &c.maximum, &c.defaultValue};
    for (int v = 0; v < 3; ++v)
      if (*values[v]) std::memcpy(p + 4 + v * kValueBytes, (*values[v])->data(), (*values[v])->size());
    p += kCheckEntryBytes;
  }
  for (const Reference& r : s.references) {
    PutText(p, 32, r.name);
    PutU8(p + 32, static_cast<std::uint8_t>(r.fields.size()));
    PutFieldList(p + 34, r.fields);
    // The master table name starts at byte 66, and the master field names start at byte 330 in
    // 32-byte slots, one slot per referencing field.
    PutText(p + 66, kMasterTableBytes, r.masterTable);
    for (std::size_t i = 0; i < r.masterFields.size(); ++i) PutText(p + 330 + 32 * i, 32, r.masterFields[i]);
    p += kReferenceEntryBytes;
  }
  for (const AuxPassword& a : s.auxPasswords) {
    PutText(p, 32, a.name);
    PutU16(p + 32, a.rights);
    PutText(p + 36, kPasswordHashBytes, a.hash);
    p += kAuxEntryBytes;
  }
  return blob;
}

// *out is assigned only at the very end, so a failed decode leaves it as it was.
std::optional<std::string> DecodeHeaderBlob(const std::uint8_t* p, std::size_t size, TableHeader* out) {
  if (size < kHeaderFixedBytes) return "header is shorter than its fixed part";
  if (std::memcmp(p + kOffMagic, kHeaderMagic, 8) != 0) return "header magic is not \"TAMBRIL\"";
  TableHeader h;
  TableStructure& s = h.structure;
  // Only levels above kTableLevel carry kNewerLevel; a level below the oldest is reported as plain
  // damage.
  h.tableLevel = GetU16(p + kOffLevel);
  // Callers tell a newer level (unsupported) from damage by kNewerLevel.
  if (h.tableLevel > kTableLevel)
    return "table level " + std::to_string(h.tableLevel) + std::string(kNewerLevel) + " (" +
           std::to_string(kOldestTableLevel) + " to " + std::to_string(kTableLevel) + ")";
  if (h.tableLevel < kOldestTableLevel) return "table level " + std::to_string(h.tableLevel) + " is no table level";
  s.codePage = GetU16(p + kOffCodePage);
  s.blockSize = GetU32(p + kOffBlockSize);
  // A block size that BlockSizeShift maps to 0 is refused.
  if (BlockSizeShift(s.blockSize) == 0) return "block size " + std::to_string(s.blockSize) + " is not allowed";
  h.tableId = GetU64(p + kOffTableId);
  if (h.tableId == 0) return "table identifier is zero";
  h.headerBlocks = GetU32(p + kOffHeaderBlocks);
  h.blockCount = GetU32(p + kOffBlockCount);
  h.recordCount = GetU64(p + kOffRecordCount);
  h.nextAutoInc = GetU32(p + kOffNextAutoInc);
  s.restructureVersion = GetU16(p + kOffRestructure);
  if (s.restructureVersion == 0) return "restructure version is zero";
  const std::size_t fieldCount = GetU16(p + kOffFieldCount);
  const std::uint16_t recordSize = GetU16(p + kOffRecordSize);
  s.keyFields = GetU16(p + kOffKeyFields);
  const std::size_t indexCount = GetU16(p + kOffIndexCount);
  const std::size_t checkCount = GetU16(p + kOffCheckCount);
  const std::size_t refCount = GetU16(p + kOffReferenceCount);
  const std::size_t auxCount = GetU16(p + kOffAuxCount);
  h.firstData = GetU32(p + kOffFirstData);
  h.lastData = GetU32(p + kOffLastData);
  h.dataBlocks = GetU32(p + kOffDataBlocks);
  h.firstFree = GetU32(p + kOffFirstFree);
  h.freeBlocks = GetU32(p + kOffFreeBlocks);
  const std::uint32_t blobLength = GetU32(p + kOffBlobLength);
  const std::uint16_t slots = GetU16(p + kOffSlotsPerBlock);
  // Reserved bytes must be zero, so damage there is caught rather than ignored.
  if (!IsZero(p + kOffReserved, kHeaderFixedBytes - kOffReserved)) return "reserved header bytes are not zero";

  if (fieldCount < 1 || fieldCount > kMaxFields) return "field count " + std::to_string(fieldCount) + " is outside 1..255";
  // Validity checks may not outnumber the fields.
  if (indexCount > kMaxIndexes || refCount > kMaxReferences || auxCount > kMaxAuxPasswords || checkCount > fieldCount)
    return "an index, check, reference or password count is over its limit";
  // The stored blob length must equal what the counts imply. headerBlocks must then be that length
  // divided by the block payload, rounded up.
  const std::size_t expected = BlobSize(fieldCount, indexCount, checkCount, refCount, auxCount);
  if (blobLength != expected) return "blob length " + std::to_string(blobLength) + " does not match its counts (" + std::to_string(expected) + ")";
  if (size < expected) return "header is cut short";
  const std::size_t payload = PayloadBytes(s.blockSize);
  if (h.headerBlocks != (expected + payload - 1) / payload) return "header block count does not match the header's length";

  const std::uint8_t* q = p + kHeaderFixedBytes;
  // Field types are taken as stored here; ValidateStructure judges them later.
  for (std::size_t i = 0; i < fieldCount; ++i, q += kFieldEntryBytes) {
    Field f;
    if (auto why = GetName(q, f.name)) return "field " + std::to_string(i + 1) + ": " + *why;
    f.type = static_cast<FieldType>(q[32]);
    f.size = GetU16(q + 34);
    // Byte 33 and everything from byte 36 to the end of a field entry are reserved.
    if (q[33] != 0 || !IsZero(q + 36, kFieldEntryBytes - 36)) return "field \"" + f.name + "\": reserved bytes are not zero";
    s.fields.push_back(std::move(f));
  }
  std::vector<Index> all;
  for (std::size_t i = 0; i < indexCount; ++i, q += kIndexEntryBytes) {
    Index x;
    IndexTree t;
    std::string what = "index " + std::to_string(i + 1);
    if (auto why = GetName(q, x.name, true)) return what + ": " + *why;
    const std::uint8_t flags = q[32];
    if (flags & ~(kIndexPrimary | kIndexUnique)) return what + ": unknown flags";
    x.primary = flags & kIndexPrimary;
    x.unique = flags & kIndexUnique;
    // The field count comes from byte 33 and the list starts at byte 36. The key length at byte 34
    // waits until the structure has been validated.
    if (auto why = GetFieldList(q + 36, q[33], x.fields)) return what + ": " + *why;
    t.root = GetU32(q + 68);
    t.height = GetU16(q + 72);
    t.firstLeaf = GetU32(q + 76);
    t.blocks = GetU32(q + 80);
    t.entries = GetU64(q + 84);
    if (GetU16(q + 74) != 0 || GetU32(q + 92) != 0) return what + ": reserved bytes are not zero";
    // The key length at byte 34 is checked once the fields are known.
    all.push_back(std::move(x));
    h.trees.push_back(t);
  }
  for (std::size_t i = 0; i < checkCount; ++i, q += kCheckEntryBytes) {
    ValidityCheck c;
    c.field = GetU16(q);
    const std::uint8_t flags = q[2];
    std::string what = "validity check " + std::to_string(i + 1);
    if (flags & ~(kCheckRequired | kCheckMin | kCheckMax | kCheckDefault) || q[3] != 0) return what + ": unknown flags";
    // Field numbers are stored 0-based, while the message shows them 1-based.
    if (c.field >= fieldCount) return what + ": names field number " + std::to_string(c.field + 1) + ", which does not exist";
    const Field& f = s.fields[c.field];
    const std::size_t w = StorageWidth(f);
    // A field whose storage width is 0, or wider than a value slot, cannot hold a minimum, maximum
    // or default.
    if (w == 0 || w > kValueBytes) return what + ": its field has no valid type";
    c.required = flags & kCheckRequired;
    std::optional<std::vector<std::uint8_t>>* values[] = {&c.minimum, &c.maximum, &c.defaultValue};
    const std::uint8_t bits[] = {kCheckMin, kCheckMax, kCheckDefault};
    for (int v = 0; v < 3; ++v) {
      const std::uint8_t* value = q + 4 + v * kValueBytes;
      if (flags & bits[v]) {
        if (auto why = CheckStoredValue(f, value)) return what + " on \"" + f.name + "\": " + *why;
        *values[v] = std::vector<std::uint8_t>(value, value + w);
        if (!IsZero(value + w, kValueBytes - w)) return what + ": bytes after a value are not zero";
      } else if (!IsZero(value, kValueBytes)) {
        return what + ": an absent value is not zero";
      }
    }
    s.checks.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < refCount; ++i, q += kReferenceEntryBytes) {
    Reference r;
    std::string what = "reference " + std::to_string(i + 1);
    if (auto why = GetName(q, r.name)) return what + ": " + *why;
    if (q[33] != 0) return what + ": reserved byte is not zero";
    if (auto why = GetFieldList(q + 34, q[32], r.fields)) return what + ": " + *why;
    // A nonzero first byte rules out an empty name. The zero required at 66 + kMaxPathBytes bounds
    // the name's length.
    if (!IsCleanText(q + 66, kMasterTableBytes) || q[66] == 0 || q[66 + kMaxPathBytes] != 0)
      return what + ": master table is not a text of 1 to 260 bytes";
    r.masterTable = GetText(q + 66, kMasterTableBytes);
    // One master field name per referencing field; the remaining slots must be zero.
    for (std::size_t m = 0; m < kMaxIndexFields; ++m) {
      const std::uint8_t* name = q + 330 + 32 * m;
      if (m < r.fields.size()) {
        r.masterFields.emplace_back();
        if (auto why = GetName(name, r.masterFields.back())) return what + " master field: " + *why;
      } else if (!IsZero(name, 32)) {
        return what + ": unused master field names are not zero";
      }
    }
    s.references.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < auxCount; ++i, q += kAuxEntryBytes) {
    AuxPassword a;
    std::string what = "auxiliary password " + std::to_string(i + 1);
    if (auto why = GetName(q, a.name)) return what + ": " + *why;
    a.rights = GetU16(q + 32);
    if (GetU16(q + 34) != 0) return what + ": reserved bytes are not zero";
    if (!IsCleanText(q + 36, kPasswordHashBytes)) return what + ": hash is not a zero-terminated text";
    a.hash = GetText(q + 36, kPasswordHashBytes);
    s.auxPasswords.push_back(std::move(a));
  }

  // The primary index, when there is a key, comes first and covers exactly the key fields.
  std::size_t first = 0;
  // The stored list has the primary index first. Here it is checked and then left out of
  // s.indexes, where only the secondary indexes go.
  if (s.keyFields > 0) {
    if (all.empty() || !all[0].primary || !all[0].unique || !all[0].name.empty())
      return "the first index is not the primary index of a keyed table";
    if (all[0].fields.size() != s.keyFields) return "the primary index does not cover exactly the key fields";
    for (std::uint16_t i = 0; i < s.keyFields; ++i)
      if (all[0].fields[i] != i) return "the primary index does not cover exactly the key fields";
    first = 1;
  }
  // The secondary indexes keep their stored order, which the key-length recheck below relies on
  // when it walks AllIndexes(s) against the stored entries.
  for (std::size_t i = first; i < all.size(); ++i) {
    if (all[i].primary) return "index \"" + all[i].name + "\" is marked primary but is not first";
    s.indexes.push_back(all[i]);
  }
  try {
    // ValidateStructure reports by throwing Error; its text becomes the returned problem, like
    // every other check here.
    ValidateStructure(s, h.tableLevel);
  } catch (const Error& e) {
    return e.what();
  }
  // Now every field has a known type: recheck derived lengths.
  const RecordLayout layout = LayoutOf(s.fields);
  // Checked only now, because LayoutOf needs fields with known types.
  if (recordSize != layout.recordSize) return "record size " + std::to_string(recordSize) + " is not " + std::to_string(layout.recordSize);
  if (slots != SlotsPerDataBlock(s.blockSize, layout.recordSize, h.tableLevel)) return "slots per data block is wrong";
  {
    // `e` points at the first index entry. Each stored key length sits at byte 34 of its entry.
    const std::uint8_t* e = p + kHeaderFixedBytes + fieldCount * kFieldEntryBytes;
    const std::vector<Index> indexes = AllIndexes(s);
    for (std::size_t i = 0; i < indexes.size(); ++i)
      if (GetU16(e + i * kIndexEntryBytes + 34) != KeyBytes(s, indexes[i]))
        return "index " + std::to_string(i + 1) + ": key length does not match its fields";
  }
  // Counters and block accounting.
  if (h.nextAutoInc < 1 || h.nextAutoInc > 0x80000000u) return "next autoincrement value is outside 1..2147483648";
  // Both header copies must fit, so blockCount is at least twice headerBlocks.
  if (h.blockCount < 2 * h.headerBlocks) return "block count is smaller than the two header copies";
  if (static_cast<std::uint64_t>(2) * h.headerBlocks + h.dataBlocks + h.freeBlocks > h.blockCount)
    return "header, data and free blocks exceed the block count";
  // Block 0 always belongs to header copy 0, so 0 can mean "no block". The first and last links
  // are zero exactly when the count is zero.
  if ((h.dataBlocks == 0) != (h.firstData == 0) || (h.dataBlocks == 0) != (h.lastData == 0))
    return "first and last data block disagree with the data block count";
  if ((h.freeBlocks == 0) != (h.firstFree == 0)) return "first free block disagrees with the free block count";
  // Links must point past both header copies and stay inside the file.
  for (std::uint32_t b : {h.firstData, h.lastData, h.firstFree})
    if (b != 0 && (b < 2 * h.headerBlocks || b >= h.blockCount)) return "a data or free link points outside the data area";
  // For example, 10 data blocks of 40 slots each hold at most 400 records.
  if (h.recordCount > static_cast<std::uint64_t>(h.dataBlocks) * slots) return "record count exceeds the data blocks' slots";
  std::uint64_t treeBlocks = 0;
  for (std::size_t i = 0; i < h.trees.size(); ++i) {
    const IndexTree& t = h.trees[i];
    const std::string what = "index " + std::to_string(i + 1);
    // Every index holds one entry per record.
    if (t.entries != h.recordCount) return what + ": entry count differs from the record count";
    // An empty tree has root, height, first leaf and blocks all zero; a non-empty tree has all of
    // them nonzero.
    if ((t.height == 0) != (t.entries == 0) || (t.height == 0) != (t.root == 0) ||
        (t.height == 0) != (t.firstLeaf == 0) || (t.height == 0) != (t.blocks == 0))
      return what + ": root, height, first leaf and block count disagree about emptiness";
    if (t.height > 32) return what + ": tree height " + std::to_string(t.height) + " is impossible";
    for (std::uint32_t b : {t.root, t.firstLeaf})
      if (b != 0 && (b < 2 * h.headerBlocks || b >= h.blockCount)) return what + ": a tree link points outside the file";
    treeBlocks += t.blocks;
  }
  // The sum must be exact. For example, 2 header blocks per copy, 10 data blocks, 3 free blocks
  // and 5 tree blocks require a block count of 4 + 10 + 3 + 5 = 22.
  if (2ull * h.headerBlocks + h.dataBlocks + h.freeBlocks + treeBlocks != h.blockCount)
    return "header, data, free and index blocks do not add up to the block count";
  *out = std::move(h);
  return std::nullopt;
}

// Appends headerBlocks sealed blocks to `out`. The block header carries the sequence number in
// count, the absolute block number, the blocks per copy in next and the blob length in prev, and
// ReadCopy checks each of them. For example, with 3 blocks per copy, copy 1 is blocks 3 to 5.
void EncodeHeaderCopy(const TableHeader& h, unsigned copy, std::vector<std::uint8_t>& out) {
  const std::vector<std::uint8_t> blob = EncodeHeaderBlob(h);
  const std::size_t bs = h.structure.blockSize;
  const std::size_t payload = PayloadBytes(bs);
  for (std::uint32_t seq = 0; seq < h.headerBlocks; ++seq) {
    std::size_t at = out.size();
    out.resize(at + bs, 0);
    std::uint8_t* b = out.data() + at;
    BlockHeader bh;
    bh.kind = BlockKind::kHeader;
    bh.sizeShift = BlockSizeShift(h.structure.blockSize);
    bh.count = static_cast<std::uint16_t>(seq);
    bh.number = copy * h.headerBlocks + seq;
    bh.tableId = h.tableId;
    bh.next = h.headerBlocks;
    bh.prev = static_cast<std::uint32_t>(blob.size());
    bh.aux1 = static_cast<std::uint8_t>(copy);
    EncodeBlockHeader(bh, b);
    const std::size_t from = seq * payload;
    // The last block takes only what is left of the blob, and the rest of its payload stays zero.
    // The inner min keeps `from` past the end from underflowing, giving n = 0.
    const std::size_t n = std::min(payload, blob.size() - std::min(blob.size(), from));
    if (n) std::memcpy(b + kBlockHeaderSize, blob.data() + from, n);
    // Sealed after the payload is in place, so ChecksumHolds in ReadCopy covers the whole block.
    SealBlock(b, bs);
  }
}

namespace {

// A file's bytes for the header search: a block read through `at` stays
// valid until the next read.
struct Source {
  std::uint64_t size = 0;
  // Returns `size` bytes at `offset`. Callers keep offsets inside `size` by comparing block
  // numbers with the file's block count first.
  std::function<const std::uint8_t*(std::uint64_t offset, std::size_t size)> at;
};

std::optional<std::string> ReadCopy(const Source& file, std::uint32_t blockSize, unsigned copy, TableHeader* out) {
  const std::size_t bs = blockSize;
  const std::uint64_t fileBlocks = file.size / bs;
  const std::string what = "header copy " + std::to_string(copy);
  // Copy 1's first block must name itself block k and give k as its copy length in next, because
  // copy 0 fills blocks 0 to k-1.
  auto isFirstBlock = [&](std::uint64_t k) {
    BlockHeader bh;
    // The frame first: most blocks are not header blocks, and need no checksum.
    if (!DecodeBlockHeader(file.at(k * bs, kBlockHeaderSize), &bh) || bh.kind != BlockKind::kHeader ||
        bh.aux1 != copy || bh.count != 0 || bh.number != k || (copy != 0 && bh.next != k))
      return false;
    return ChecksumHolds(file.at(k * bs, bs), bs);
  };
  // Copy 1 starts at block H, which only a header block tells: probe for the
  // block that names itself block H of copy 1 and says the copy is H long.
  std::uint64_t start = 0;
  if (copy == 1) {
    // The probe stops at the first match and at 0xFFFF, the same limit later put on a copy's
    // length.
    for (std::uint64_t k = 1; k < fileBlocks && k <= 0xFFFF && start == 0; ++k)
      if (isFirstBlock(k)) start = k;
    if (start == 0) return what + ": its first block cannot be found";
  }
  std::uint32_t perCopy = 0;
  std::uint32_t blobLength = 0;
  std::uint64_t firstTableId = 0;
  std::vector<std::uint8_t> blob;
  // The loop runs at least once; block 0 of the copy tells perCopy, and that sets how far it goes.
  for (std::uint32_t seq = 0; seq == 0 || seq < perCopy; ++seq) {
    const std::uint64_t number = start + seq;
    if (number >= fileBlocks) return what + ": block " + std::to_string(number) + " lies past the end of the file";
    const std::uint8_t* b = file.at(number * bs, bs);
    BlockHeader bh;
    if (!DecodeBlockHeader(b, &bh)) return what + ": block " + std::to_string(number) + " has no block magic";
    if (!ChecksumHolds(b, bs)) return what + ": block " + std::to_string(number) + " fails its checksum";
    // Every block must repeat the copy number, its own sequence and position, and the block size,
    // with aux2 and aux3 zero.
    if (bh.kind != BlockKind::kHeader || bh.aux1 != copy || bh.count != seq || bh.number != number ||
        bh.sizeShift != BlockSizeShift(blockSize) || bh.aux2 != 0 || bh.aux3 != 0)
      return what + ": block " + std::to_string(number) + " is not header block " + std::to_string(seq) + " of the copy";
    if (seq == 0) {
      perCopy = bh.next;
      blobLength = bh.prev;
      // Copy 0 alone is enough: a file cut short after it still has a header.
      if (perCopy == 0 || perCopy > 0xFFFF || (copy == 0 ? 1ull : 2ull) * perCopy > fileBlocks ||
          blobLength < kHeaderFixedBytes ||
          blobLength > static_cast<std::uint64_t>(perCopy) * PayloadBytes(bs) ||
          blobLength <= static_cast<std::uint64_t>(perCopy - 1) * PayloadBytes(bs))
        return what + ": header length and block count disagree";
      if (copy == 1 && start != perCopy) return what + ": its first block is not block " + std::to_string(perCopy);
      firstTableId = bh.tableId;
    } else if (bh.next != perCopy || bh.prev != blobLength || bh.tableId != firstTableId) {
      return what + ": block " + std::to_string(number) + " disagrees with the copy's first block";
    }
    // Only the payload, between the block header and the checksum, goes into the blob.
    blob.insert(blob.end(), b + kBlockHeaderSize, b + bs - kChecksumSize);
  }
  // The padding after the blob in the last block must be zero.
  if (!IsZero(blob.data() + blobLength, blob.size() - blobLength)) return what + ": bytes after the header are not zero";
  TableHeader h;
  if (auto why = DecodeHeaderBlob(blob.data(), blobLength, &h)) return what + ": " + *why;
  if (h.structure.blockSize != blockSize || h.headerBlocks != perCopy)
    return what + ": block size or header size disagrees with its blocks";
  if (firstTableId != h.tableId) return what + ": its blocks belong to another table";
  *out = std::move(h);
  return std::nullopt;
}

// Data blocks after the header copies (read by their frames, at most
// kVoteBlocks of them) that carry `tableId`: how far the table's blocks
// agree with a header copy.
constexpr std::uint64_t kVoteBlocks = 65536;
// With `against`, the data blocks that carry another identifier instead.
std::uint64_t Votes(const Source& file, std::uint32_t bs, std::uint64_t from, std::uint64_t tableId,
                    bool against = false) {
  std::uint64_t votes = 0;
  const std::uint64_t blocks = std::min(file.size / bs, from + kVoteBlocks);
  for (std::uint64_t k = from; k < blocks; ++k) {
    BlockHeader bh;
    if (DecodeBlockHeader(file.at(k * bs, kBlockHeaderSize), &bh) && bh.kind == BlockKind::kData && bh.number == k &&
        bh.sizeShift == BlockSizeShift(bs) && (bh.tableId == tableId) != against)
      ++votes;
  }
  return votes;
}

std::optional<FoundHeader> Find(const Source& file, std::vector<std::string>* problems) {
  const std::uint64_t fileSize = file.size;
  // Block 0 normally tells the block size; every size is tried when it cannot.
  std::vector<std::uint32_t> sizes(kBlockSizes.begin(), kBlockSizes.end());
  BlockHeader first;
  // Moves the entry at index sizeShift - 10 to the front. For example, shift 12 tries entry 2
  // first, then entries 0 and 1, then the rest in order.
  if (fileSize >= kBlockSizes[0] && DecodeBlockHeader(file.at(0, kBlockHeaderSize), &first) && first.sizeShift >= 10 && first.sizeShift <= 15)
    std::rotate(sizes.begin(), sizes.begin() + (first.sizeShift - 10), sizes.begin() + (first.sizeShift - 9));
  std::vector<std::string> found;
  FoundHeader result;
  // Copy 1 is looked at alone only when copy 0 fails at every block size.
  for (unsigned copy = 0; copy < 2; ++copy) {
    std::string firstWhy;
    for (std::uint32_t bs : sizes) {
      // A size larger than the whole file cannot hold even one block.
      if (fileSize < bs) continue;
      auto why = ReadCopy(file, bs, copy, &result.header);
      if (!why) {
        result.copy = copy;
        if (copy == 0) {
          // Copy 1 must be sound too, and say the same; a difference is
          // reported, and the reader goes on with copy 0.
          TableHeader other;
          // Copy 1 is read at the block size copy 0 was found with.
          if (auto otherWhy = ReadCopy(file, bs, 1, &other)) {
            found.push_back(*otherWhy);
            // Alone, copy 0 must not be another table's: when the file's
            // data blocks all carry another identifier, it is no header of
            // theirs.
            const std::uint64_t from = 2ull * result.header.headerBlocks;
            // Copy 0 is refused only when no data block carries its identifier and at least one
            // carries another. A table with no data blocks keeps copy 0.
            if (Votes(file, bs, from, result.header.tableId) == 0) {
              if (const std::uint64_t others = Votes(file, bs, from, result.header.tableId, true)) {
                found.push_back("header copy 0 belongs to another table: none of the " + std::to_string(others) +
                                " data blocks carries its table identifier");
                if (problems) *problems = found;
                return std::nullopt;
              }
            }
          } else if (EncodeHeaderBlob(other) != EncodeHeaderBlob(result.header)) {
            // The copy the table's own blocks agree with decides: a copy
            // from another table never gives this one its structure.
            const std::uint64_t votes0 = Votes(file, bs, 2ull * result.header.headerBlocks, result.header.tableId);
            // When both copies carry the same identifier, their votes are the same count, so copy
            // 0 is kept.
            const std::uint64_t votes1 = other.tableId == result.header.tableId
                                             ? votes0
                                             : Votes(file, bs, 2ull * other.headerBlocks, other.tableId);
            // A tie goes to copy 0.
            if (votes1 > votes0) {
              found.push_back("header copy 0 disagrees with the table's blocks (" + std::to_string(votes0) +
                              " data blocks carry its table identifier, " + std::to_string(votes1) +
                              " carry copy 1's): header copy 1 was used");
              result.header = std::move(other);
              result.copy = 1;
            } else {
              found.push_back("header copy 1 differs from header copy 0" +
                              std::string(votes0 > votes1 ? " and disagrees with the table's blocks" : "") +
                              ": header copy 0 was used");
            }
          }
        }
        result.problems = found;
        if (problems) *problems = found;
        return result;
      }
      // The reason kept for each copy comes from the first size tried, which is the size block 0
      // names when it names one.
      if (firstWhy.empty()) firstWhy = *why;
    }
    // Empty only when every block size is larger than the file.
    found.push_back(firstWhy.empty() ? "header copy " + std::to_string(copy) + ": the file is shorter than one block"
                                     : firstWhy);
  }
  if (problems) *problems = found;
  return std::nullopt;
}

// Points into the caller's buffer without copying, so the buffer must outlive the Source.
Source InMemory(const std::uint8_t* file, std::size_t fileSize) {
  return {fileSize, [file](std::uint64_t offset, std::size_t) { return file + offset; }};
}

}  // namespace

// Reads one given copy at a known block size, without Find's search or votes.
std::optional<std::string> ReadHeaderCopy(const std::uint8_t* file, std::size_t fileSize,
                                          std::uint32_t blockSize, unsigned copy, TableHeader* out) {
  return ReadCopy(InMemory(file, fileSize), blockSize, copy, out);
}

std::optional<FoundHeader> FindHeader(const std::uint8_t* file, std::size_t fileSize,
                                      std::vector<std::string>* problems) {
  return Find(InMemory(file, fileSize), problems);
}

std::optional<FoundHeader> FindHeader(const InputFile& file, std::vector<std::string>* problems) {
  // One block at a time, never the whole file: what cannot be read reads as
  // zeros, and the caller asks file.changed() before it believes the result.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>();
  Source source{file.size(), [&file, buffer](std::uint64_t offset, std::size_t size) {
                  // The buffer only grows; a resize may move it, which is why an earlier pointer
                  // is stale after the next read.
                  if (buffer->size() < size) buffer->resize(size);
                  // The count readAround returns is not needed: bytes past the end or unreadable
                  // come back as zeros, filling the requested size.
                  file.readAround(offset, buffer->data(), size);
                  return static_cast<const std::uint8_t*>(buffer->data());
                }};
  return Find(source, problems);
}

}  // namespace tambril
