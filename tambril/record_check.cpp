// The record check, with the hash compiled in here: it runs once for every
// record a check or a rebuild reads, where a call through the library's
// dispatch costs as much as the hash of a short record itself.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "tambril/block.h"
#include "tambril/coding.h"

namespace tambril {

std::uint32_t RecordCheck(const std::uint8_t* record, std::size_t recordSize, std::uint64_t tableId,
                          std::uint32_t block, std::uint32_t slot) {
  const std::uint64_t seed = tableId ^ (static_cast<std::uint64_t>(block) << 32 | slot);
  return static_cast<std::uint32_t>(XXH3_64bits_withSeed(record, recordSize, seed));
}

bool RecordCheckHolds(const std::uint8_t* slot, std::size_t recordSize, std::uint64_t tableId,
                      std::uint32_t block, std::uint32_t slotIndex) {
  return GetU32(slot + 1 + recordSize) == RecordCheck(slot + 1, recordSize, tableId, block, slotIndex);
}

}  // namespace tambril
