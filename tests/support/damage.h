// The damage kit: each function damages a healthy table file made by the
// engine in one well-defined way, for tests and for the developer tool that
// writes the demo's damaged samples. Test support only: nothing shipped links
// it. Where a kind of damage should get past the block checksum, the
// damaged block is re-sealed. Each returns a one-line description of what it
// did (block and byte). Throws std::runtime_error when the table does not
// have what the damage needs (e.g. no secondary unique index).
#pragma once

#include <cstdint>
#include <string>

namespace mendwell::testing::damage {

enum class BlockRole { kHeader, kData, kIndexLeaf, kIndexInterior };

// Flips one byte in the payload of the first block of that role.
std::string FlipByte(const std::string& path, BlockRole role);
// Zeroes a whole block (of the given role, the first one found).
std::string ZeroBlock(const std::string& path, BlockRole role);
// Copies the first data block over the second (both stay "valid" blocks,
// but the copy names the wrong block number).
std::string CopyBlockOver(const std::string& path);
// Cuts the file to `keepFraction` of its length (not on a block boundary).
std::string Truncate(const std::string& path, double keepFraction);
// Writes an invalid value (a logical 7, a date past 9999-12-31, an alpha with
// bytes after its end, or a presence bit past the last field) into a live
// record and re-seals the block.
std::string InvalidFieldValue(const std::string& path);
// Gives a record the key of another record in a secondary unique index (or,
// without one, in the primary key) and re-seals the block.
std::string DuplicateUniqueKey(const std::string& path);
// In the first data block, which must hold six records or more: gives
// record 1 the primary key of record 0, record 3 that key too (below record
// 2's), and record 5 no value in its first key field (a key below every
// other); re-seals the block.
std::string UnorderKeys(const std::string& path);
// Removes one entry from an index leaf and re-seals the leaf.
std::string RemoveIndexEntry(const std::string& path);
// Destroys both header copies (all their blocks zeroed).
std::string DestroyHeaders(const std::string& path);
// Replaces the file with bytes that are no table at all.
std::string NotATable(const std::string& path);
// Rewrites a sound table as the previous table level writes it (slots
// without record checks), records and index locators in place: not damage,
// but the tables this code must still read, verify and rebuild.
std::string WriteAsLevel1(const std::string& path);

}  // namespace mendwell::testing::damage
