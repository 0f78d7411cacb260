// The block frame shared by every block of a table file: a 32-byte block
// header at the start and an 8-byte XXH3-64 checksum at the end, which covers
// every byte before it. A block names its kind, its own number and its table,
// so a block read from the wrong place, or from another table, is recognised.
//
//   offset size  meaning
//   0      4     magic "TBLK"
//   4      1     kind (BlockKind)
//   5      1     log2 of the block size (10..15)
//   6      2     count: header sequence, live slots, or index entries
//   8      4     this block's number
//   12     8     table identifier
//   20     4     next link (kind-specific)
//   24     4     prev link (kind-specific)
//   28     1     aux1: header copy number, or index number
//   29     1     aux2: index level (0 = leaf)
//   30     2     aux3: reserved, zero
//   B-8    8     XXH3-64 of bytes [0, B-8), seed 0
#pragma once

#include <cstddef>
#include <cstdint>

namespace tambril {

inline constexpr std::size_t kBlockHeaderSize = 32;
inline constexpr std::size_t kChecksumSize = 8;     // XXH3-64 at the end of every block
inline constexpr std::size_t kBlockOverhead = kBlockHeaderSize + kChecksumSize;
inline constexpr std::uint8_t kBlockMagic[4] = {'T', 'B', 'L', 'K'};

enum class BlockKind : std::uint8_t {
  kHeader = 1,    // one block of one copy of the table header
  kData = 2,      // fixed-length record slots
  kLeaf = 3,      // index leaf: (key, record locator) entries
  kInterior = 4,  // index interior: (key, record locator, child) entries
  kFree = 5,      // unused; payload all zero
};

struct BlockHeader {
  BlockKind kind = BlockKind::kFree;
  std::uint8_t sizeShift = 0;
  std::uint16_t count = 0;
  std::uint32_t number = 0;
  std::uint64_t tableId = 0;
  std::uint32_t next = 0;
  std::uint32_t prev = 0;
  std::uint8_t aux1 = 0;
  std::uint8_t aux2 = 0;
  std::uint16_t aux3 = 0;
};

void EncodeBlockHeader(const BlockHeader& h, std::uint8_t* block);
// Reads the header fields; false when the magic is wrong. Field values are
// not judged here.
bool DecodeBlockHeader(const std::uint8_t* block, BlockHeader* h);

std::uint64_t BlockChecksum(const std::uint8_t* block, std::size_t blockSize);
void SealBlock(std::uint8_t* block, std::size_t blockSize);
bool ChecksumHolds(const std::uint8_t* block, std::size_t blockSize);

// log2 of a valid block size, or 0 for any other size.
std::uint8_t BlockSizeShift(std::uint32_t blockSize);

// Geometry derived from the block size and the structure.
inline std::size_t PayloadBytes(std::size_t blockSize) { return blockSize - kBlockOverhead; }

// Table levels this code reads. Level 1 slots are a status byte and the
// record; level 2 (what the writer writes) adds a record check after the
// record, so a record is known sound on its own, whatever befell the rest of
// its block.
inline constexpr std::uint16_t kOldestTableLevel = 1;
inline constexpr std::uint16_t kRecordCheckLevel = 2;
inline constexpr std::size_t kRecordCheckBytes = 4;
inline bool HasRecordChecks(std::uint16_t level) { return level >= kRecordCheckLevel; }
inline std::size_t SlotBytes(std::size_t recordSize, std::uint16_t level) {
  return 1 + recordSize + (HasRecordChecks(level) ? kRecordCheckBytes : 0);
}
inline std::size_t SlotsPerDataBlock(std::size_t blockSize, std::size_t recordSize, std::uint16_t level) {
  return PayloadBytes(blockSize) / SlotBytes(recordSize, level);
}

// The record check of a level-2 slot: the low 32 bits of XXH3-64 of the
// record's R bytes, seeded with the table identifier XOR (block << 32 | slot).
// The seed ties the record to its place, so a record copied to another slot,
// block or table does not pass.
std::uint32_t RecordCheck(const std::uint8_t* record, std::size_t recordSize, std::uint64_t tableId,
                          std::uint32_t block, std::uint32_t slot);
// Whether the check stored after a slot's record holds for that place.
bool RecordCheckHolds(const std::uint8_t* slot, std::size_t recordSize, std::uint64_t tableId,
                      std::uint32_t block, std::uint32_t slotIndex);

inline constexpr std::size_t kLocatorBytes = 6;  // data block number (4) + slot (2)
inline std::size_t LeafEntryBytes(std::size_t keyBytes) { return keyBytes + kLocatorBytes; }
inline std::size_t InteriorEntryBytes(std::size_t keyBytes) { return keyBytes + kLocatorBytes + 4; }

// Slot status bytes of data blocks.
inline constexpr std::uint8_t kSlotEmpty = 0;
inline constexpr std::uint8_t kSlotLive = 1;

}  // namespace tambril
