#include "ravlin/block_map.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "ravlin/api/progress.h"
#include "ravlin/api/table_access.h"
#include "ravlin/verify/findings.h"
#include "tambril/block.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/identity.h"
#include "tambril/header.h"
#include "tambril/structure.h"

namespace ravlin {
namespace {

using tambril::BlockHeader;
using tambril::BlockKind;
using tambril::InputFile;

// How its messages name the work, for people: "block map: <path>: ...".
constexpr const char* kFunction = "block map";

struct StateLook {
  const char* name;
  std::uint32_t colour;
};
// Indexed by BlockState.
// Colours a reader with any common colour-vision deficiency can tell apart
// (the Okabe-Ito set); the window adds a mark to each as well.
constexpr std::array<StateLook, kBlockStateCount> kLooks = {{
    {"header copy", 0xCC79A7},    // reddish purple
    {"data", 0x0072B2},           // blue
    {"index", 0x009E73},          // bluish green
    {"free", 0xBBBBBB},           // light grey
    {"never reached", 0xE69F00},  // orange
    {"damaged", 0xD55E00},        // vermillion
    {"unreadable", 0x000000},     // black
}};
static_assert(static_cast<std::size_t>(BlockState::kUnreadable) + 1 == kBlockStateCount);

// Files are read this much at a time: a multiple of every block size.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// Reads the first `bytes` of the file chunk by chunk, handing each to
// fn(offset, data, size). What the device cannot give reads as zeros, in
// units of `unit` bytes, and lands in file.unreadable().
template <class Fn>
void ForEachChunk(const InputFile& file, std::uint64_t bytes, std::size_t unit, Fn&& fn) {
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes)));
  for (std::uint64_t start = 0; start < bytes; start += kChunk) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - start));
    file.readAround(start, chunk.data(), size, unit);
    fn(start, chunk.data(), size);
  }
}

std::optional<BlockState> KindState(BlockKind kind) {
  switch (kind) {
    case BlockKind::kHeader: return BlockState::kHeader;
    case BlockKind::kData: return BlockState::kData;
    case BlockKind::kLeaf:
    case BlockKind::kInterior: return BlockState::kIndex;
    case BlockKind::kFree: return BlockState::kFree;
  }
  return std::nullopt;
}

// The state block `n`'s own frame gives: its kind's when the frame is sound
// and its own (block magic, a known kind, this block size, this block's
// number, the table's identifier when known, the checksum), else kDamaged.
BlockState FrameState(const std::uint8_t* b, std::uint32_t blockSize, std::uint64_t n,
                      std::optional<std::uint64_t> tableId) {
  BlockHeader bh;
  if (!tambril::DecodeBlockHeader(b, &bh) || bh.sizeShift != tambril::BlockSizeShift(blockSize) || bh.number != n ||
      (tableId && bh.tableId != *tableId) || !tambril::ChecksumHolds(b, blockSize))
    return BlockState::kDamaged;
  return KindState(bh.kind).value_or(BlockState::kDamaged);
}

BlockState OwnerState(std::uint8_t owner) {
  switch (owner) {
    case kUnowned: return BlockState::kUnreached;
    case kOwnedHeader: return BlockState::kHeader;
    case kOwnedData: return BlockState::kData;
    case kOwnedFree: return BlockState::kFree;
    default: return BlockState::kIndex;
  }
}

// With a header: the verifier's walk says what owns each block; a block's own
// frame says whether it is damaged, which outranks its owner.
void MapWithHeader(const InputFile& file, const tambril::TableHeader& header, BlockMap& out) {
  const std::uint32_t bs = header.structure.blockSize;
  const std::uint64_t fileBlocks = file.size() / bs;
  out.blockSize = bs;
  out.claimedBlocks = header.blockCount;
  out.blocks = std::max(fileBlocks, std::min<std::uint64_t>(header.blockCount, fileBlocks + kMaxBlocksPastEnd));
  std::vector<std::uint8_t> owners;
  {
    const QuietProgress quiet;  // the caller reports its own phases
    ProblemLog log(0);          // only the walk is wanted: the problems are counted, not kept
    CheckTableFile(file, header, log, &owners);
  }
  out.states.assign(static_cast<std::size_t>(out.blocks), BlockState::kUnreadable);
  ForEachChunk(file, fileBlocks * bs, bs, [&](std::uint64_t start, const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at < size; at += bs) {
      const std::uint64_t n = (start + at) / bs;
      const BlockState frame = FrameState(data + at, bs, n, header.tableId);
      out.states[n] = frame == BlockState::kDamaged ? frame
                      : n < owners.size()           ? OwnerState(owners[n])
                                                    : BlockState::kUnreached;  // after the blocks the header counts
    }
  });
}

// Without a header: each block by its own frame, at the block size the most
// sound frames agree on. One pass tries every size on each chunk.
void MapByFrames(const InputFile& file, BlockMap& out) {
  constexpr std::size_t kSizes = tambril::kBlockSizes.size();
  std::array<std::vector<BlockState>, kSizes> states;
  std::array<std::uint64_t, kSizes> sound{};
  for (std::size_t si = 0; si < kSizes; ++si)
    states[si].resize(static_cast<std::size_t>(file.size() / tambril::kBlockSizes[si]));
  ForEachChunk(file, file.size(), tambril::kBlockSizes[0],
               [&](std::uint64_t start, const std::uint8_t* data, std::size_t size) {
                 for (std::size_t si = 0; si < kSizes; ++si) {
                   const std::uint32_t bs = tambril::kBlockSizes[si];
                   for (std::size_t at = 0; at + bs <= size; at += bs) {
                     const std::uint64_t n = (start + at) / bs;
                     const BlockState s = FrameState(data + at, bs, n, std::nullopt);
                     states[si][static_cast<std::size_t>(n)] = s;
                     if (s != BlockState::kDamaged) ++sound[si];
                   }
                 }
               });
  std::size_t best = 0;
  for (std::size_t si = 1; si < kSizes; ++si)
    if (sound[si] > sound[best]) best = si;
  out.blockSize = tambril::kBlockSizes[best];
  out.states = std::move(states[best]);
  // A last partial block lies partly past the end of the file.
  if (file.size() % out.blockSize) out.states.push_back(BlockState::kUnreadable);
  out.blocks = out.states.size();
}

void MarkUnreadable(const InputFile& file, BlockMap& out) {
  for (const auto& [first, end] : file.unreadable()) {
    const std::uint64_t last = std::min<std::uint64_t>((end - 1) / out.blockSize + 1, out.blocks);
    for (std::uint64_t n = first / out.blockSize; n < last; ++n) out.states[static_cast<std::size_t>(n)] = BlockState::kUnreadable;
  }
}

nex::Result Map(const std::string& path, BlockMap& out) {
  std::unique_ptr<tambril::TableLock> lock;
  if (nex::Result r = LockToRead(path, kFunction, lock)) return r;
  std::unique_ptr<InputFile> file;
  if (nex::Result r = OpenFile(path, kFunction, file)) return r;
  const std::optional<tambril::FoundHeader> found = tambril::FindHeader(*file, nullptr);
  out.headerFound = found.has_value();
  if (found) MapWithHeader(*file, found->header, out);
  else MapByFrames(*file, out);
  MarkUnreadable(*file, out);
  return nex::kOk;
}

// `text` as XML character data or attribute text: markup characters escaped,
// and what XML cannot hold (bytes that are not UTF-8, control characters)
// written as U+FFFD.
void AppendXmlText(std::string& out, std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
          if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out += kReplacement;
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, then continuation
    // bytes, no overlong form, no surrogate, nothing past U+10FFFF and
    // neither U+FFFE nor U+FFFF (no XML character).
    const std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    std::uint32_t code = length == 2 ? c & 0x1Fu : length == 3 ? c & 0x0Fu : c & 0x07u;
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      valid = (cc & 0xC0) == 0x80;
      code = code << 6 | (cc & 0x3Fu);
    }
    valid = valid && !(length == 3 && code < 0x800) && !(length == 4 && (code < 0x10000 || code > 0x10FFFF)) &&
            !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE && code != 0xFFFF;
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      ++i;
    }
  }
}

std::string Colour(BlockState s) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", static_cast<unsigned>(BlockStateColour(s) & 0xFFFFFFu));
  return text;
}

// A state's place in per-state tables; a value outside the enumeration (a
// map a caller filled by hand) counts as the most serious.
std::size_t Slot(BlockState s) { return std::min(static_cast<std::size_t>(s), kBlockStateCount - 1); }

std::string BlocksText(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

}  // namespace

const char* BlockStateName(BlockState s) {
  const auto i = static_cast<std::size_t>(s);
  return i < kLooks.size() ? kLooks[i].name : "unknown";
}

std::uint32_t BlockStateColour(BlockState s) {
  const auto i = static_cast<std::size_t>(s);
  return i < kLooks.size() ? kLooks[i].colour : 0x808080;
}

std::vector<BlockRun> CellsOf(const BlockMap& map, std::size_t maxCells) {
  const std::uint64_t blocks = map.states.size();
  std::vector<BlockRun> runs;
  if (blocks == 0) return runs;
  const std::uint64_t cells = std::max<std::size_t>(maxCells, 1);
  const std::uint64_t per = (blocks + cells - 1) / cells;
  runs.reserve(static_cast<std::size_t>((blocks + per - 1) / per));
  for (std::uint64_t first = 0; first < blocks; first += per) {
    BlockRun run{first, std::min(per, blocks - first), BlockState::kHeader};
    const auto begin = map.states.begin() + static_cast<std::ptrdiff_t>(first);
    run.state = *std::max_element(begin, begin + static_cast<std::ptrdiff_t>(run.count));
    runs.push_back(run);
  }
  return runs;
}

nex::Result MapTableBlocks(const std::string& path, BlockMap& out, std::string* error) {
  out = BlockMap{};
  out.table = path;
  nex::Result r = nex::kOk;
  try {
    const tambril::ActingAs as(path);  // root mapping a user's table reads it as that user
    r = Map(path, out);
  } catch (const tambril::Error& e) {
    r = nex::Fail(nex::kIoError, std::string(kFunction) + ": " + path + ": " + e.what());
  } catch (const std::bad_alloc&) {
    r = nex::Fail(nex::kOutOfMemory, std::string(kFunction) + ": " + path + ": not enough memory");
  } catch (const std::exception& e) {
    r = nex::Fail(nex::kIoError, std::string(kFunction) + ": " + path + ": " + e.what());
  }
  if (r != nex::kOk) {
    const std::string table = out.table;
    out = BlockMap{};
    out.table = table;
    if (error) *error = nex::ErrorMessage(r);
  }
  return r;
}

std::string BlockMapSvg(const BlockMap& map, std::size_t maxCells) {
  constexpr std::uint64_t kColumns = 64;
  constexpr std::uint64_t kCell = 10, kPitch = 12, kMargin = 16, kLegendLine = 20;
  const std::vector<BlockRun> cells = CellsOf(map, maxCells);
  std::array<std::uint64_t, kBlockStateCount> counts{};
  for (BlockState s : map.states) ++counts[Slot(s)];

  const std::uint64_t rows = (cells.size() + kColumns - 1) / kColumns;
  const std::uint64_t gridTop = kMargin + 48;
  const std::uint64_t legendTop = gridTop + rows * kPitch + (rows ? 16 : 0);
  const std::uint64_t width = 2 * kMargin + kColumns * kPitch - (kPitch - kCell);
  const std::uint64_t height = legendTop + kBlockStateCount * kLegendLine + kMargin;

  std::string svg;
  svg.reserve(512 + cells.size() * 120);
  const std::string w = std::to_string(width), h = std::to_string(height);
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w +
         " " + h + "\" font-family=\"sans-serif\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>\n";

  svg += "<text x=\"" + std::to_string(kMargin) + "\" y=\"" + std::to_string(kMargin + 14) +
         "\" font-size=\"16\" font-weight=\"bold\">Block map of ";
  AppendXmlText(svg, map.table);
  svg += "</text>\n";
  std::string about = BlocksText(map.blocks) + " of " + std::to_string(map.blockSize) + " bytes";
  if (cells.size() < map.blocks) about += ", up to " + BlocksText(cells.empty() ? 0 : cells.front().count) + " a cell";
  if (map.claimedBlocks > map.blocks)
    about += "; the header claims " + BlocksText(map.claimedBlocks) + ", the last " +
             std::to_string(map.claimedBlocks - map.blocks) + " are not shown";
  if (!map.headerFound) about += "; no readable header: each block as its own frame says";
  if (map.blocks == 0) about += "; the file holds no block";
  svg += "<text x=\"" + std::to_string(kMargin) + "\" y=\"" + std::to_string(kMargin + 36) + "\" font-size=\"12\">";
  AppendXmlText(svg, about);
  svg += "</text>\n";

  for (std::size_t i = 0; i < cells.size(); ++i) {
    const BlockRun& c = cells[i];
    const std::uint64_t x = kMargin + (i % kColumns) * kPitch, y = gridTop + (i / kColumns) * kPitch;
    svg += "<rect class=\"cell\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
           std::to_string(kCell) + "\" height=\"" + std::to_string(kCell) + "\" fill=\"" + Colour(c.state) +
           "\"><title>";
    if (c.count == 1) {
      svg += "block " + std::to_string(c.first) + ": " + BlockStateName(c.state);
    } else {
      // A run: its shown state, then how many of its blocks are in each.
      std::array<std::uint64_t, kBlockStateCount> in{};
      for (std::uint64_t n = c.first; n < c.first + c.count; ++n) ++in[Slot(map.states[n])];
      svg += "blocks " + std::to_string(c.first) + " to " + std::to_string(c.first + c.count - 1) + ": " +
             BlockStateName(c.state);
      if (in[Slot(c.state)] != c.count) {
        const char* separator = " (";
        for (std::size_t s = 0; s < kBlockStateCount; ++s) {
          if (!in[s]) continue;
          svg += separator + std::string(BlockStateName(static_cast<BlockState>(s))) + " " + std::to_string(in[s]);
          separator = ", ";
        }
        svg += ")";
      }
    }
    svg += "</title></rect>\n";
  }

  for (std::size_t s = 0; s < kBlockStateCount; ++s) {
    const auto state = static_cast<BlockState>(s);
    const std::uint64_t y = legendTop + s * kLegendLine;
    svg += "<rect class=\"swatch\" x=\"" + std::to_string(kMargin) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
           std::to_string(kPitch) + "\" height=\"" + std::to_string(kPitch) + "\" fill=\"" + Colour(state) +
           "\" stroke=\"#555555\"/>";
    svg += "<text x=\"" + std::to_string(kMargin + kPitch + 8) + "\" y=\"" + std::to_string(y + kPitch - 1) +
           "\" font-size=\"12\">" + BlockStateName(state) + ": " + BlocksText(counts[s]) + "</text>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace ravlin
