// Geometry of the packed B+trees the writer builds, and the shared entry
// comparison. An index entry is the record's key followed by its locator
// (data block number, then slot, both big-endian), so comparing whole entries
// with memcmp orders them by key, then by record position; every entry of an
// index is therefore distinct, even in a non-unique index.
#pragma once

#include <cstdint>
#include <vector>

#include "tambril/block.h"
#include "tambril/coding.h"

namespace tambril {

inline void PutLocator(std::uint8_t* p, std::uint32_t block, std::uint16_t slot) {
  PutBE32(p, block);
  PutBE16(p + 4, slot);
}
inline std::uint32_t LocatorBlock(const std::uint8_t* p) { return GetBE32(p); }
inline std::uint16_t LocatorSlot(const std::uint8_t* p) { return GetBE16(p + 4); }

// Nodes per level of a packed tree over `entries` entries, leaves first.
std::vector<std::uint32_t> TreeLevels(std::uint64_t entries, std::size_t keyBytes, std::size_t blockSize);

}  // namespace tambril
