// The table header: the table's structure and its counters, serialised into a
// blob that is stored twice, in header blocks [0, H) (copy 0) and [H, 2H)
// (copy 1), H blocks per copy. Either copy alone describes the table.
//
// Header blocks use the block frame of block.h with: count = sequence number
// within the copy, next = H, prev = blob length, aux1 = copy number. The blob
// runs through the payloads (bytes [32, B-8)) of the copy's blocks in order;
// the payload after the blob's end is zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tambril/structure.h"

namespace tambril {

inline constexpr std::uint8_t kHeaderMagic[8] = {'T', 'A', 'M', 'B', 'R', 'I', 'L', 0};
inline constexpr std::size_t kHeaderFixedBytes = 128;
inline constexpr std::size_t kFieldEntryBytes = 36;
inline constexpr std::size_t kIndexEntryBytes = 96;
inline constexpr std::size_t kValueBytes = 256;  // widest storage form: bytes(255)
inline constexpr std::size_t kCheckEntryBytes = 4 + 3 * kValueBytes;
inline constexpr std::size_t kMasterTableBytes = 264;  // 260 bytes of path, zero-padded
inline constexpr std::size_t kReferenceEntryBytes = 34 + 2 * kMaxIndexFields + kMasterTableBytes + 32 * kMaxIndexFields;
inline constexpr std::size_t kAuxEntryBytes = 36 + kPasswordHashBytes;

// Where one index's B+tree lives. An empty index has root 0 and height 0.
struct IndexTree {
  std::uint32_t root = 0;
  std::uint16_t height = 0;  // levels, leaves included
  std::uint32_t firstLeaf = 0;
  std::uint32_t blocks = 0;   // leaf and interior blocks
  std::uint64_t entries = 0;  // leaf entries; equals the record count
};

struct TableHeader {
  TableStructure structure;
  std::uint16_t tableLevel = kTableLevel;
  std::uint64_t tableId = 0;
  std::uint32_t headerBlocks = 0;  // per copy
  std::uint32_t blockCount = 0;    // the file is exactly blockCount blocks
  std::uint64_t recordCount = 0;
  std::uint32_t nextAutoInc = 1;
  std::uint32_t firstData = 0;
  std::uint32_t lastData = 0;
  std::uint32_t dataBlocks = 0;
  std::uint32_t firstFree = 0;
  std::uint32_t freeBlocks = 0;
  std::vector<IndexTree> trees;  // one per AllIndexes(structure), in that order
};

std::size_t HeaderBlobSize(const TableStructure& s);
std::uint32_t HeaderBlocksPerCopy(const TableStructure& s);

// In the problem DecodeHeaderBlob gives for a header of a newer table level
// than this code reads: such a table is not damaged but unsupported.
inline constexpr std::string_view kNewerLevel = " is newer than this code reads";

std::vector<std::uint8_t> EncodeHeaderBlob(const TableHeader& h);
// Decodes a blob and checks every rule of the header; returns what is wrong.
std::optional<std::string> DecodeHeaderBlob(const std::uint8_t* blob, std::size_t size, TableHeader* out);

// Appends the H blocks of one header copy, sealed.
void EncodeHeaderCopy(const TableHeader& h, unsigned copy, std::vector<std::uint8_t>& out);

// A header found in a file: which copy it came from, and what was wrong with
// the copies that were tried.
struct FoundHeader {
  TableHeader header;
  unsigned copy = 0;
  std::vector<std::string> problems;  // one line per damaged copy
};

// Reads the header from a whole table file held in memory: copy 0 if it is
// sound, else copy 1 (found by probing each block size). nullopt when neither
// copy can be read; `problems` then says why.
std::optional<FoundHeader> FindHeader(const std::uint8_t* file, std::size_t fileSize,
                                      std::vector<std::string>* problems);

class InputFile;
// The same, read from a file a block at a time (what cannot be read reads as
// zeros: the caller checks file.changed() before it trusts the answer).
std::optional<FoundHeader> FindHeader(const InputFile& file, std::vector<std::string>* problems);

// Reads and checks one copy that starts at block `first` of a file whose blocks
// are `blockSize` bytes; returns what is wrong.
std::optional<std::string> ReadHeaderCopy(const std::uint8_t* file, std::size_t fileSize,
                                          std::uint32_t blockSize, unsigned copy, TableHeader* out);

}  // namespace tambril
