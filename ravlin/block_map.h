// A block map: what each block of a table file is, as a check of the file
// found it, for drawing one cell per block (or per run of blocks on a big
// table), coloured by state, with a legend. The desktop window draws it from
// this model; `tambril verify TABLE --map FILE.svg` writes it as an SVG
// document. Qt-free; exported from the shared library beside the seven C
// functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nex/errors.h"
#include "ravlin/export.h"


namespace ravlin {

// What one block of a table file is. The enumerators stand in their order of
// seriousness, least first: a cell that stands for several blocks shows the
// most serious state among them (unreadable > damaged > unreached > free >
// index > data > header).
enum class BlockState : std::uint8_t {
  kHeader,      // a block of a header copy
  kData,        // on the data chain
  kIndex,       // in the tree of an index
  kFree,        // on the free chain
  kUnreached,   // a sound block that no chain or index reaches
  kDamaged,     // fails its checksum, or its frame is not its own (no block
                // magic, or it names another block number, table or block size)
  kUnreadable,  // the device could not give it, or it lies past the end of the file
};
inline constexpr std::size_t kBlockStateCount = 7;

// Legend text: "header copy", "data", "index", "free", "never reached",
// "damaged", "unreadable".
RAVLIN_CXX_API const char* BlockStateName(BlockState s);
// 0xRRGGBB: seven distinct colours, each readable on white and told apart
// by colour-blind readers too. The window uses the same ones.
RAVLIN_CXX_API std::uint32_t BlockStateColour(BlockState s);

// Blocks past the end of the file that a map shows at most: a header may
// claim 2^32-1 blocks for a file of one block, and the map is sized by the
// bytes the file holds.
inline constexpr std::uint64_t kMaxBlocksPastEnd = std::uint64_t{1} << 20;

struct BlockMap {
  std::string table;          // the path as given
  std::uint32_t blockSize = 0;
  // Blocks shown: the whole blocks in the file, then those the header claims
  // beyond its end (unreadable; a last partial block is one of them), at most
  // kMaxBlocksPastEnd of those.
  std::uint64_t blocks = 0;
  // The blocks the header claims (0 without a readable header); more than
  // `blocks` when the map leaves some of those past the end out.
  std::uint64_t claimedBlocks = 0;
  bool headerFound = false;
  std::vector<BlockState> states;  // one per block shown: states.size() == blocks
};

// One cell to draw: `count` consecutive blocks from `first`, shown as `state`,
// the most serious state among them.
struct BlockRun {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  BlockState state = BlockState::kHeader;
};

// The cells of a map, in block order, at most `maxCells` (a 0 counts as 1):
// one per block when the map has no more blocks than that, otherwise runs of
// an equal number of blocks (the last may be shorter). Together they cover
// every block exactly once.
RAVLIN_CXX_API std::vector<BlockRun> CellsOf(const BlockMap& map, std::size_t maxCells);

// Maps a table file, read under the table's shared lock with the same open
// rules as verify (LockToRead, OpenFile); the check runs quietly (it reports
// no progress). With a readable header, the block size is the header's and
// the states come from the verifier's own walk: the blocks its chains and
// indexes claimed, then each block read once more for its frame and
// checksum, then the ranges the device could not give. Without one, the
// block size is the one most sound block frames agree on (1024 when none
// does) and each block is shown by its own frame: a sound frame gives its
// kind's state (nothing can be reached without a header, so the kinds are
// what tells where data remains), any other kDamaged.
// Returns nex::kOk, or an engine result (nex/errors.h) whose message names
// the file: kNotFound, kAccessDenied, kIoError, kTableLocked, kOutOfMemory.
// The message is also written to `error` when it is not null.
RAVLIN_CXX_API nex::Result MapTableBlocks(const std::string& path, BlockMap& out, std::string* error);

// The map as a standalone SVG document: a title naming the table and its
// block size, a grid of square cells (64 a row) from CellsOf(map, maxCells),
// each with a <title> naming its block or blocks, its state and, for a run
// of blocks in more than one state, how many are in each ("blocks 0 to 3:
// fails its checksum (header copy 2, data 1, fails its checksum 1)"); then a
// legend with each state's colour, name and number of blocks ("data: 12
// blocks"). Text that is not UTF-8 is written with U+FFFD in place of the
// bytes that are not.
RAVLIN_CXX_API std::string BlockMapSvg(const BlockMap& map, std::size_t maxCells = 4096);

}  // namespace ravlin
