/*
 * Packs and unpacks the 32-byte block header field by field at fixed offsets, and computes, stores
 * and checks the XXH3-64 checksum in a block's last 8 bytes. Sealing must come after every other
 * byte of the block is written, because the checksum covers all of them and any later change makes
 * ChecksumHolds fail.
 */
#include "tambril/block.h"

#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif

#include <cstring>

#include "tambril/coding.h"

namespace tambril {

void EncodeBlockHeader(const BlockHeader& h, std::uint8_t* b) {
  std::memcpy(b, kBlockMagic, 4);
  PutU8(b + 4, static_cast<std::uint8_t>(h.kind));
  PutU8(b + 5, h.sizeShift);
  PutU16(b + 6, h.count);
  PutU32(b + 8, h.number);
  PutU64(b + 12, h.tableId);
  PutU32(b + 20, h.next);
  PutU32(b + 24, h.prev);
  PutU8(b + 28, h.aux1);
  PutU8(b + 29, h.aux2);
  PutU16(b + 30, h.aux3);
}

bool DecodeBlockHeader(const std::uint8_t* b, BlockHeader* h) {
  if (std::memcmp(b, kBlockMagic, 4) != 0) return false;
  h->kind = static_cast<BlockKind>(GetU8(b + 4));
  h->sizeShift = GetU8(b + 5);
  h->count = GetU16(b + 6);
  h->number = GetU32(b + 8);
  h->tableId = GetU64(b + 12);
  h->next = GetU32(b + 20);
  h->prev = GetU32(b + 24);
  h->aux1 = GetU8(b + 28);
  h->aux2 = GetU8(b + 29);
  h->aux3 = GetU16(b + 30);
  return true;
}

// Hashes blockSize minus 8 bytes: for a 4096-byte block, bytes 0 to 4087 are hashed and bytes 4088
// to 4095 hold the stored value.
std::uint64_t BlockChecksum(const std::uint8_t* block, std::size_t blockSize) {
#if defined(__x86_64__)
  // The same hash, computed with the widest vector unit this processor has.
  return XXH3_64bits_dispatch(block, blockSize - kChecksumSize);
#else
  return XXH3_64bits(block, blockSize - kChecksumSize);
#endif
}

void SealBlock(std::uint8_t* block, std::size_t blockSize) {
  PutU64(block + blockSize - kChecksumSize, BlockChecksum(block, blockSize));
}

// Any change to the hashed bytes or to the stored value makes this false, barring a hash
// collision.
bool ChecksumHolds(const std::uint8_t* block, std::size_t blockSize) {
  return GetU64(block + blockSize - kChecksumSize) == BlockChecksum(block, blockSize);
}

// Only powers of two from 1024 to 32768 pass: 4096 gives 12, while 5000 or 65536 give 0, which no
// valid size yields.
std::uint8_t BlockSizeShift(std::uint32_t blockSize) {
  for (std::uint8_t shift = 10; shift <= 15; ++shift)
    if (blockSize == (1u << shift)) return shift;
  return 0;
}

}  // namespace tambril
