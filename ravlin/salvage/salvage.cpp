#include "ravlin/salvage/salvage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>

#include "tambril/block.h"
#include "tambril/coding.h"
#include "tambril/large_memory.h"
#include "tambril/value.h"

namespace ravlin::rebuild {

using tambril::InputFile;
namespace {

using tambril::BlockHeader;
using tambril::BlockKind;

constexpr std::size_t kChunk = std::size_t{1} << 20;  // a multiple of every block size

std::string Hex64(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

bool IsDataOf(const BlockHeader& bh, std::uint64_t tableId, std::uint64_t position) {
  return bh.kind == BlockKind::kData && (bh.tableId == tableId || bh.number == position);
}

// Whether a sound data block is laid out as `layout` records of a table of
// `level` would be: status bytes 0 or 1 matching the frame's count, empty
// slots and padding zero, every live record valid and passing its own check.
bool FitsLayout(const std::uint8_t* b, std::size_t bs, const tambril::TableStructure& s,
                const tambril::RecordLayout& layout, std::uint16_t level) {
  const std::size_t slotBytes = tambril::SlotBytes(layout.recordSize, level);
  if (slotBytes > tambril::PayloadBytes(bs)) return false;
  const std::size_t slots = tambril::SlotsPerDataBlock(bs, layout.recordSize, level);
  const std::uint8_t* p = b + tambril::kBlockHeaderSize;
  BlockHeader bh;
  tambril::DecodeBlockHeader(b, &bh);
  std::size_t live = 0;
  for (std::size_t i = 0; i < slots; ++i, p += slotBytes) {
    if (p[0] == tambril::kSlotLive) {
      if (tambril::CheckRecord(s.fields, layout, p + 1)) return false;
      if (tambril::HasRecordChecks(level) &&
          !tambril::RecordCheckHolds(p, layout.recordSize, bh.tableId, bh.number, static_cast<std::uint32_t>(i)))
        return false;
      ++live;
    } else if (p[0] != tambril::kSlotEmpty || !tambril::IsZero(p + 1, slotBytes - 1)) {
      return false;
    }
  }
  if (!tambril::IsZero(p, tambril::PayloadBytes(bs) - slots * slotBytes)) return false;
  return live == tambril::GetU16(b + 6) && live > 0;
}

}  // namespace

Geometry GeometryOf(const tambril::FoundHeader& found) {
  Geometry g;
  g.headerFound = true;
  g.header = found.header;
  g.headerProblems = found.problems;
  g.structure = found.header.structure;
  g.blockSize = found.header.structure.blockSize;
  g.tableId = found.header.tableId;
  g.headerBlocks = 2 * found.header.headerBlocks;
  g.tableLevel = found.header.tableLevel;
  return g;
}

std::optional<std::string> GuessGeometry(const InputFile& file, const tambril::TableStructure& structure,
                                         Geometry& out, const std::function<void(std::uint64_t)>& onBytes) {
  struct Tally {
    std::uint64_t sound = 0;
    std::map<std::uint64_t, std::uint64_t> soundIds;  // table id -> sound blocks
    // table id -> data blocks, and how many fit the layout at each level
    struct Data {
      std::uint64_t blocks = 0;
      std::array<std::uint64_t, tambril::kTableLevel + 1> fitting{};
    };
    std::map<std::uint64_t, Data> data;
  };
  std::array<Tally, tambril::kBlockSizes.size()> tally;
  const tambril::RecordLayout layout = tambril::LayoutOf(structure.fields);
  // No bigger than the file: a small table should not cost a large buffer.
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, file.size())));
  for (std::uint64_t at = 0; at < file.size(); at += kChunk) {
    // What the device cannot give reads as zeros: no block is found there.
    const std::size_t n = file.readAround(at, chunk.data(), chunk.size());
    for (std::size_t si = 0; si < tambril::kBlockSizes.size(); ++si) {
      const std::size_t bs = tambril::kBlockSizes[si];
      for (std::size_t off = 0; off + bs <= n; off += bs) {
        const std::uint8_t* b = chunk.data() + off;
        BlockHeader bh;
        if (!tambril::DecodeBlockHeader(b, &bh) || bh.sizeShift != tambril::BlockSizeShift(static_cast<std::uint32_t>(bs)) ||
            bh.number != (at + off) / bs || !tambril::ChecksumHolds(b, bs))
          continue;
        Tally& t = tally[si];
        ++t.sound;
        ++t.soundIds[bh.tableId];
        if (bh.kind == BlockKind::kData) {
          auto& d = t.data[bh.tableId];
          ++d.blocks;
          for (std::uint16_t level = tambril::kOldestTableLevel; level <= tambril::kTableLevel; ++level)
            if (FitsLayout(b, bs, structure, layout, level)) ++d.fitting[level];
        }
      }
    }
    if (onBytes) onBytes(at + n);
    if (n < kChunk) break;
  }
  std::size_t best = 0;
  for (std::size_t si = 1; si < tally.size(); ++si)
    if (tally[si].sound > tally[best].sound) best = si;
  const Tally& t = tally[best];
  if (t.sound == 0) return "there is no readable header and no block of a Tambril table in the file";
  std::uint64_t id = 0, most = 0;
  std::uint16_t level = tambril::kTableLevel;
  if (!t.data.empty()) {
    for (const auto& [tid, counts] : t.data)
      if (counts.blocks > most) most = counts.blocks, id = tid;
    const Tally::Data& d = t.data.at(id);
    for (std::uint16_t l = tambril::kOldestTableLevel; l <= tambril::kTableLevel; ++l)
      if (d.fitting[l] > d.fitting[level]) level = l;
    const std::uint64_t blocks = d.blocks, fitting = d.fitting[level];
    if (fitting * 2 < blocks)
      return std::to_string(blocks - fitting) + " of the " + std::to_string(blocks) +
             " sound data blocks do not fit the record layout of the structure given (record size " +
             std::to_string(layout.recordSize) + "): it is not this table's structure";
  } else {
    for (const auto& [tid, count] : t.soundIds)
      if (count > most) most = count, id = tid;
  }
  out.headerFound = false;
  out.structure = structure;
  out.blockSize = tambril::kBlockSizes[best];
  out.structure.blockSize = out.blockSize;
  out.tableId = id;
  out.headerBlocks = 0;
  out.tableLevel = level;
  return std::nullopt;
}

Survey::Survey(const Geometry& g, std::uint64_t fileBytes)
    : g_(g), bs_(g.blockSize), layout_(tambril::LayoutOf(g.structure.fields)), recordSize_(layout_.recordSize),
      slotBytes_(tambril::SlotBytes(recordSize_, g.tableLevel)),
      slots_(tambril::SlotsPerDataBlock(bs_, recordSize_, g.tableLevel)),
      checks_(tambril::HasRecordChecks(g.tableLevel)) {
  // As many as the header counts, where it was found, and no more than the
  // file holds or a few MiB: past that the list grows as blocks are found.
  constexpr std::uint64_t kMostReserved = std::uint64_t{1} << 18;
  const std::uint64_t expected = g.headerFound ? g.header.dataBlocks : 0;
  tambril::ReservePrefaulted(good_, static_cast<std::size_t>(std::min({expected, fileBytes / bs_, kMostReserved})));
}

bool Survey::HoldsProvenRecord(std::uint64_t position, const std::uint8_t* b, std::size_t tries) const {
  if (!tambril::HasRecordChecks(g_.tableLevel) || slotBytes_ > tambril::PayloadBytes(bs_)) return false;
  for (std::size_t i = 0; i < slots_ && tries > 0; ++i) {
    const std::uint8_t* slot = b + tambril::kBlockHeaderSize + i * slotBytes_;
    if (tambril::IsZero(slot, slotBytes_)) continue;
    if (tambril::RecordCheckHolds(slot, recordSize_, g_.tableId, static_cast<std::uint32_t>(position),
                                  static_cast<std::uint32_t>(i)))
      return true;
    --tries;
  }
  return false;
}

void Survey::suspect(const Damaged& d, std::string message, std::uint32_t next, std::uint32_t prev) {
  std::uint32_t m = 0;
  if (!message.empty()) {
    suspectMessages_.push_back(std::move(message));
    m = static_cast<std::uint32_t>(suspectMessages_.size());
  }
  suspects_.push_back({d, m, next, prev});
}

bool Survey::HoldsDecodableRecord(const std::uint8_t* b) const {
  if (slotBytes_ > tambril::PayloadBytes(bs_)) return false;
  for (std::size_t i = 0; i < slots_; ++i) {
    const std::uint8_t* slot = b + tambril::kBlockHeaderSize + i * slotBytes_;
    if (slot[0] == tambril::kSlotLive && !tambril::CheckRecord(g_.structure.fields, layout_, slot + 1)) return true;
  }
  return false;
}

bool Survey::KeepIfProven(std::uint64_t position, const std::uint8_t* b, Was was, std::size_t tries) {
  if (!HoldsProvenRecord(position, b, tries)) return false;
  Damaged d;
  d.position = position;
  d.was = was;
  d.sealed = true;
  damaged_.push_back(d);
  return true;
}

Survey::Finding Survey::FindingFor(Was was) {
  switch (was) {
    case Was::kUnframed:
      return {"block", "no block frame (overwritten): whatever it held is lost"};
    case Was::kOtherData:
      return {"block", "fails its checksum (a data block of another table?): ignored"};
    case Was::kIndex:
      return {"index", "index block fails its checksum: the indexes are rebuilt from the records, nothing is lost"};
    case Was::kFree:
      return {"free", "free block fails its checksum: nothing is lost"};
    case Was::kUnknown:
      break;
  }
  return {"block", "fails its checksum and its kind is unknown: whatever it held is lost"};
}

void Survey::add(std::uint64_t position, const std::string& role, const std::string& message) {
  const auto first = static_cast<std::int64_t>(position);
  if (!findings_.empty()) {
    RebuildProblem& last = findings_.back();
    if (last.lastBlock + 1 == first && last.role == role && last.message == message) {
      last.lastBlock = first;
      last.lastByte = static_cast<std::int64_t>((position + 1) * bs_) - 1;
      return;
    }
  }
  RebuildProblem p;
  p.role = role;
  p.firstBlock = p.lastBlock = first;
  p.firstByte = static_cast<std::int64_t>(position * bs_);
  p.lastByte = static_cast<std::int64_t>((position + 1) * bs_) - 1;
  p.message = message;
  findings_.push_back(std::move(p));
}

void Survey::block(std::uint64_t position, const std::uint8_t* b) {
  BlockHeader bh;
  // No block of a table has a number this large (links are 32 bits).
  if (position > 0xFFFFFFFFu) {
    add(position, "block", "lies past the last block a table can have: ignored");
    return;
  }
  // The header copies are judged by FindHeader; any other sound block that
  // stands among them is read like every other block.
  if (position < g_.headerBlocks &&
      (!tambril::DecodeBlockHeader(b, &bh) || bh.kind == BlockKind::kHeader || !tambril::ChecksumHolds(b, bs_)))
    return;
  const bool framed = tambril::DecodeBlockHeader(b, &bh);
  if (!framed || !tambril::ChecksumHolds(b, bs_)) {
    if (!framed && tambril::IsZero(b, bs_)) {
      add(position, "block", "zeroed: whatever it held is lost");
      return;
    }
    Damaged d;
    d.position = position;
    d.data = framed && bh.kind == BlockKind::kData && IsDataOf(bh, g_.tableId, position);
    if (!framed) d.was = Was::kUnframed;
    else if (bh.kind == BlockKind::kData) d.was = Was::kOtherData;
    else if (bh.kind == BlockKind::kLeaf || bh.kind == BlockKind::kInterior) d.was = Was::kIndex;
    else if (bh.kind == BlockKind::kFree) d.was = Was::kFree;
    // Kept for extraction when its frame says it is this table's data, or
    // a record in it proves itself (tables with record checks); the rest
    // are findings, neighbours merged, so the list stays small.
    if (d.data && !checks_) {
      named_.push_back(bh.next);
      named_.push_back(bh.prev);
    }
    if (d.data || HoldsProvenRecord(position, b)) {
      damaged_.push_back(d);
    } else if (!checks_) {
      suspect(d, FindingFor(d.was).message, framed ? bh.next : 0, framed ? bh.prev : 0);
    } else {
      const Finding f = FindingFor(d.was);
      add(position, f.role, f.message);
    }
    return;
  }
  // A sealed block whose frame is wrong for this table or this place may
  // still hold records whose own checks prove they were written here (its
  // frame was changed and sealed again): they are taken as from a damaged
  // block. The records of another table, or of a block copied here from
  // another place, do not prove themselves here.
  // Without record checks, such a block is taken for review only where the
  // data chain names it.
  Damaged sealed;
  sealed.position = position;
  sealed.sealed = true;
  auto keepOrSuspect = [&](Was was, std::size_t tries, std::string message) {
    if (KeepIfProven(position, b, was, tries)) return true;
    if (checks_) return false;
    // A sound block of another kind is a suspect only when it holds what a
    // data block would: otherwise the chain does not go through it.
    if (message.empty() && !HoldsDecodableRecord(b)) return true;
    sealed.was = was;
    suspect(sealed, std::move(message), bh.next, bh.prev);
    return true;
  };
  if (bh.sizeShift != tambril::BlockSizeShift(g_.blockSize)) {
    const std::string message = "sealed for another block size: ignored; whatever it held is lost";
    if (!keepOrSuspect(Was::kUnknown, SIZE_MAX, message)) add(position, "block", message);
    return;
  }
  if (bh.tableId != g_.tableId) {
    const std::string message = "belongs to another table (identifier " + Hex64(bh.tableId) + "): ignored";
    if (!keepOrSuspect(Was::kOtherData, SIZE_MAX, message)) add(position, "block", message);
    return;
  }
  // Blocks of the indexes and the free chain are many: only their first few
  // slots are tried, which a data block sealed as another kind passes at once.
  constexpr std::size_t kTries = 4;
  switch (bh.kind) {
    case BlockKind::kData:
      if (bh.number != position && KeepIfProven(position, b, Was::kUnknown)) return;
      if (!checks_) {
        named_.push_back(bh.next);
        named_.push_back(bh.prev);
      }
      good_.push_back({position, bh.number, bh.next});
      return;
    case BlockKind::kLeaf:
    case BlockKind::kInterior:
      keepOrSuspect(Was::kIndex, kTries, "");
      return;
    case BlockKind::kFree:
      keepOrSuspect(Was::kFree, kTries, "");
      return;
    case BlockKind::kHeader:
      keepOrSuspect(Was::kUnknown, kTries, "");
      return;
    default: {
      const std::string message =
          "unknown block kind " + std::to_string(static_cast<unsigned>(bh.kind)) + ": whatever it held is lost";
      if (!keepOrSuspect(Was::kUnknown, SIZE_MAX, message)) add(position, "block", message);
    }
  }
}

void Survey::consume(std::uint64_t offset, const std::uint8_t* bytes, std::size_t size) {
  std::size_t at = 0;
  for (; at + bs_ <= size; at += bs_) block((offset + at) / bs_, bytes + at);
  if (at < size) {
    // Only the last chunk ends inside a block: the partial block at the end.
    partialPosition_ = (offset + at) / bs_;
    partialBytes_ = size - at;
    tail_.assign(bytes + at, bytes + size);
  }
}

void Survey::finish(std::uint64_t fileSize) {
  const std::uint64_t whole = fileSize / bs_;
  // A partial block at the end: read for review when it starts as a data
  // block of this table.
  if (partialBytes_ > 0) {
    BlockHeader bh;
    const bool data = partialBytes_ >= tambril::kBlockHeaderSize && tambril::DecodeBlockHeader(tail_.data(), &bh) &&
                      IsDataOf(bh, g_.tableId, partialPosition_);
    if (!data) {
      RebuildProblem p;
      p.role = "file";
      p.firstBlock = p.lastBlock = static_cast<std::int64_t>(partialPosition_);
      p.firstByte = static_cast<std::int64_t>(partialPosition_ * bs_);
      p.lastByte = static_cast<std::int64_t>(fileSize) - 1;
      p.message = "partial block at the end of the file (" + std::to_string(partialBytes_) + " of " +
                  std::to_string(bs_) + " bytes): whatever it held is lost";
      findings_.push_back(std::move(p));
      partialBytes_ = 0;
    }
  }
  tail_.clear();
  if (!checks_) {
    // The data chain, followed from the blocks that name their neighbours:
    // a suspect block it reaches is taken for review, and the chain goes on
    // through the links of its own frame.
    if (g_.headerFound) {
      named_.push_back(g_.header.firstData);
      named_.push_back(g_.header.lastData);
    }
    std::vector<bool> reached(suspects_.size(), false);
    std::vector<std::uint32_t> work(named_);
    while (!work.empty()) {
      const std::uint32_t n = work.back();
      work.pop_back();
      const auto it = std::lower_bound(suspects_.begin(), suspects_.end(), n,
                                       [](const Suspect& x, std::uint32_t p) { return x.block.position < p; });
      if (n == 0 || it == suspects_.end() || it->block.position != n) continue;
      const auto i = static_cast<std::size_t>(it - suspects_.begin());
      if (reached[i]) continue;
      reached[i] = true;
      for (const std::uint32_t link : {it->next, it->prev}) {
        named_.push_back(link);
        work.push_back(link);
      }
    }
    for (std::size_t i = 0; i < suspects_.size(); ++i) {
      if (reached[i]) damaged_.push_back(suspects_[i].block);
      else if (suspects_[i].message)
        add(suspects_[i].block.position, FindingFor(suspects_[i].block.was).role,
            suspectMessages_[suspects_[i].message - 1]);
    }
    suspects_ = {};
    suspectMessages_ = {};
    std::sort(named_.begin(), named_.end());
  }
  // Without record checks: whether the data chain names a block.
  auto named = [&](std::uint64_t position) {
    return position != 0 && std::binary_search(named_.begin(), named_.end(), static_cast<std::uint32_t>(position));
  };
  if (g_.headerFound && g_.header.blockCount > whole) {
    const std::uint64_t from = whole + (fileSize % bs_ ? 1 : 0);
    if (from < g_.header.blockCount) {
      RebuildProblem p;
      p.role = "file";
      p.firstBlock = static_cast<std::int64_t>(from);
      p.lastBlock = static_cast<std::int64_t>(g_.header.blockCount) - 1;
      p.firstByte = static_cast<std::int64_t>(from * bs_);
      p.lastByte = static_cast<std::int64_t>(static_cast<std::uint64_t>(g_.header.blockCount) * bs_) - 1;
      p.message = "past the end of the file, which ends at byte " + std::to_string(fileSize) +
                  ": whatever these blocks held is lost";
      findings_.push_back(std::move(p));
    }
  }

  // One block per number: the one at its own place first, else the first
  // found (blocks are surveyed in file order). Sorted in place: a stable sort
  // would take a second list as long.
  std::sort(good_.begin(), good_.end(), [](const DataBlock& a, const DataBlock& b) {
    if (a.number != b.number) return a.number < b.number;
    const bool aHome = a.position == a.number, bHome = b.position == b.number;
    if (aHome != bHome) return aHome;
    return a.position < b.position;
  });
  std::vector<DataBlock> unique;
  tambril::ReservePrefaulted(unique, good_.size());
  for (const DataBlock& d : good_) {
    if (!unique.empty() && unique.back().number == d.number && !checks_ && d.position != d.number &&
        named(d.position)) {
      // Without record checks, a block at a place the data chain names is
      // not taken for a copy on its number alone (its number may be what
      // changed): its records go to review.
      Damaged dm;
      dm.position = d.position;
      dm.data = true;
      damaged_.push_back(dm);
      continue;
    }
    if (!unique.empty() && unique.back().number == d.number) {
      RebuildProblem p;
      p.role = "data";
      p.firstBlock = p.lastBlock = static_cast<std::int64_t>(d.position);
      p.firstByte = static_cast<std::int64_t>(d.position * bs_);
      p.lastByte = static_cast<std::int64_t>((d.position + 1) * bs_) - 1;
      p.message = "holds a copy of data block " + std::to_string(d.number) + " (taken from block " +
                  std::to_string(unique.back().position) + "): the copy is ignored, and whatever this block held "
                  "itself is lost";
      findings_.push_back(std::move(p));
      continue;
    }
    unique.push_back(d);
  }
  // Salvage order: along the data chain from the header's first data block,
  // then every other block by number.
  std::vector<DataBlock> ordered;
  tambril::ReservePrefaulted(ordered, unique.size());
  std::vector<bool> taken(unique.size(), false);
  if (g_.headerFound) {
    // `unique` is in order of number.
    std::uint32_t n = g_.header.firstData;
    while (n != 0) {
      const auto it = std::lower_bound(unique.begin(), unique.end(), n,
                                       [](const DataBlock& d, std::uint32_t number) { return d.number < number; });
      if (it == unique.end() || it->number != n) break;
      const auto i = static_cast<std::size_t>(it - unique.begin());
      if (taken[i]) break;
      taken[i] = true;
      ordered.push_back(*it);
      n = it->next;
    }
  }
  for (std::size_t i = 0; i < unique.size(); ++i)
    if (!taken[i]) ordered.push_back(unique[i]);
  good_.swap(ordered);
  named_ = {};
  std::stable_sort(findings_.begin(), findings_.end(),
                   [](const RebuildProblem& a, const RebuildProblem& b) { return a.firstBlock < b.firstBlock; });
  if (findings_.size() > kMaxFindings) {
    const std::size_t more = findings_.size() - kMaxFindings;
    findings_.resize(kMaxFindings);
    RebuildProblem p;
    p.role = "block";
    p.message = std::to_string(more) + " more damaged block ranges are not listed";
    findings_.push_back(std::move(p));
  }
}

void Extract(Survey& survey, const Geometry& g,
             const std::function<std::size_t(std::uint64_t, std::uint8_t*, std::size_t)>& read, SalvageSink& sink,
             const std::function<void()>& onBlock) {
  const std::size_t bs = g.blockSize;
  const tambril::RecordLayout layout = tambril::LayoutOf(g.structure.fields);
  const std::size_t recordSize = layout.recordSize;
  const bool checks = tambril::HasRecordChecks(g.tableLevel);
  const std::size_t slotBytes = tambril::SlotBytes(recordSize, g.tableLevel);
  const std::size_t slots = tambril::SlotsPerDataBlock(bs, recordSize, g.tableLevel);
  std::vector<std::uint8_t> b(bs);
  std::vector<RebuildProblem>& findings = survey.findings();
  std::vector<RebuildProblem> added;
  // A row per block; neighbours with the same finding share one.
  auto note = [&](std::uint64_t position, std::size_t bytes, const std::string& role, const std::string& message) {
    const auto first = static_cast<std::int64_t>(position);
    if (!added.empty()) {
      RebuildProblem& last = added.back();
      if (last.lastBlock + 1 == first && last.role == role && last.message == message &&
          last.lastByte + 1 == first * static_cast<std::int64_t>(bs)) {
        last.lastBlock = first;
        last.lastByte = first * static_cast<std::int64_t>(bs) + static_cast<std::int64_t>(bytes) - 1;
        return;
      }
    }
    RebuildProblem p;
    p.role = role;
    p.firstBlock = p.lastBlock = first;
    p.firstByte = static_cast<std::int64_t>(position * bs);
    p.lastByte = p.firstByte + static_cast<std::int64_t>(bytes) - 1;
    p.message = message;
    if (findings.size() + added.size() < kMaxFindings) added.push_back(std::move(p));
  };
  auto where = [](std::uint64_t position, std::size_t i) {
    return "block " + std::to_string(position) + " slot " + std::to_string(i);
  };
  // The block being read: in b, or in the window of sound blocks read together.
  const std::uint8_t* cur = b.data();
  auto slotAt = [&](std::size_t i) { return cur + tambril::kBlockHeaderSize + i * slotBytes; };
  auto whole = [&](std::size_t i, std::size_t available) { return tambril::kBlockHeaderSize + (i + 1) * slotBytes <= available; };
  // A record that passes its own check, or comes from a sound block of a
  // table without record checks: good unless it breaks the value rules.
  const tambril::RecordRules rules(g.structure.fields, layout);
  auto take = [&](std::uint64_t position, std::size_t i, bool sound) {
    const std::uint8_t* r = slotAt(i) + 1;
    if (auto why = rules.looksSound(r) ? std::nullopt : tambril::CheckRecord(g.structure.fields, layout, r)) {
      sink.problem(r, false, where(position, i) + ": " + *why);
      return;
    }
    SalvageSink::Origin origin;
    origin.position = position;
    origin.slot = static_cast<std::uint32_t>(i);
    origin.sound = sound;
    if (sound) std::memcpy(&origin.checksum, cur + bs - tambril::kChecksumSize, tambril::kChecksumSize);
    sink.goodAt(r, origin);
  };
  auto passes = [&](std::size_t i, std::uint32_t place) {
    return tambril::RecordCheckHolds(slotAt(i), recordSize, g.tableId, place, static_cast<std::uint32_t>(i));
  };

  // The slots of a block that fails its checksum (or is cut short, or
  // changed while it was read), checked against the place `place`.
  struct Tally {
    std::size_t kept = 0, review = 0, lost = 0;
  };
  auto damagedSlots = [&](std::uint64_t position, std::size_t available, std::uint32_t place) {
    Tally t;
    for (std::size_t i = 0; i < slots && whole(i, available); ++i) {
      const std::uint8_t* slot = slotAt(i);
      if (tambril::IsZero(slot, slotBytes)) continue;
      if (checks && passes(i, place)) {
        take(position, i, false);
        ++t.kept;
      } else if (checks) {
        // Kept for review as it stands, whatever its status byte says (the
        // damage may have reached it too); values that break the rules are
        // stored as the problem table allows, and the row says how.
        const bool valid = !tambril::CheckRecord(g.structure.fields, layout, slot + 1);
        sink.problem(slot + 1, valid, where(position, i) + ": the record fails its own check: it is damaged");
        ++t.review;
      } else if (slot[0] == tambril::kSlotLive && !tambril::CheckRecord(g.structure.fields, layout, slot + 1)) {
        sink.problem(slot + 1, true, where(position, i) + ": its block fails its checksum; the record still decodes but "
                                                           "may be damaged");
        ++t.review;
      } else {
        ++t.lost;
      }
    }
    return t;
  };
  auto plural = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  auto describe = [&](const std::string& what, const Tally& t) {
    if (!checks)
      return what + ": " +
             (t.review ? plural(t.review, "record that still decodes went", "records that still decode went") +
                             " to the problem table for review; anything else it held is lost"
                       : std::string("no record in it still decodes; whatever it held is lost"));
    std::vector<std::string> parts;
    if (t.kept)
      parts.push_back(plural(t.kept, "record passes its own check and was kept", "records pass their own checks and were kept"));
    if (t.review)
      parts.push_back(plural(t.review, "record fails its own check and went", "records fail their own checks and went") +
                      " to the problem table for review");
    if (t.lost) parts.push_back(plural(t.lost, "slot holds no record that can be read; it is lost",
                                       "slots hold no record that can be read; they are lost"));
    if (parts.empty()) return what + ": no record in it can be read; whatever it held is lost";
    std::string text = what + ": ";
    for (std::size_t k = 0; k < parts.size(); ++k) text += (k ? "; " : "") + parts[k];
    return text;
  };

  // Where the sound copy of each block number was taken, by number (one
  // block per number, see Survey::finish).
  std::vector<std::pair<std::uint32_t, std::uint64_t>> soundCopies;
  tambril::ReservePrefaulted(soundCopies, survey.goodData().size());
  for (const Survey::DataBlock& d : survey.goodData()) soundCopies.emplace_back(d.number, d.position);
  std::sort(soundCopies.begin(), soundCopies.end());
  // The block the sound copy of block `number` was taken from, if any.
  auto soundAt = [&](std::uint64_t number) -> std::optional<std::uint64_t> {
    if (number > 0xFFFFFFFFu) return std::nullopt;
    const auto it = std::lower_bound(soundCopies.begin(), soundCopies.end(),
                                     std::make_pair(static_cast<std::uint32_t>(number), std::uint64_t{0}));
    if (it == soundCopies.end() || it->first != number) return std::nullopt;
    return it->second;
  };
  // Blocks that follow each other in the file (all of them, in a table the
  // engine wrote) are read together, up to kChunk at a time.
  const std::vector<Survey::DataBlock>& good = survey.goodData();
  std::vector<std::uint8_t> window;
  std::size_t windowFirst = 0, windowBlocks = 0, windowBytes = 0;  // good[windowFirst ...] are in the window
  for (std::size_t at = 0; at < good.size(); ++at) {
    const Survey::DataBlock& d = good[at];
    if (at >= windowFirst + windowBlocks) {
      windowFirst = at;
      windowBlocks = 1;
      while (windowBlocks < kChunk / bs && at + windowBlocks < good.size() &&
             good[at + windowBlocks].position == d.position + windowBlocks)
        ++windowBlocks;
      tambril::ResizePrefaulted(window, windowBlocks * bs);
      windowBytes = read(d.position * bs, window.data(), window.size());
    }
    const std::size_t offset = (at - windowFirst) * bs;
    const std::size_t n = windowBytes > offset ? std::min(bs, windowBytes - offset) : 0;
    cur = window.data() + offset;
    BlockHeader bh;
    if (n < bs || !tambril::DecodeBlockHeader(cur, &bh) || !tambril::ChecksumHolds(cur, bs) ||
        bh.kind != BlockKind::kData || bh.tableId != g.tableId) {
      std::memcpy(b.data(), cur, n);
      cur = b.data();
      std::fill(b.begin() + static_cast<std::ptrdiff_t>(n), b.end(), 0);
      note(d.position, n, "data", describe("data block changed while it was read", damagedSlots(d.position, n, d.number)));
      if (onBlock) onBlock();
      continue;
    }
    // The frame is sound: each record is checked against the place the
    // frame names, where the block was written.
    for (std::size_t i = 0; i < slots; ++i) {
      const std::uint8_t* slot = slotAt(i);
      if (checks) {
        if (slot[0] == tambril::kSlotEmpty && tambril::IsZero(slot + 1, slotBytes - 1)) continue;
        if (passes(i, bh.number)) {
          take(d.position, i, true);
        } else if (slot[0] == tambril::kSlotLive) {
          const bool valid = !tambril::CheckRecord(g.structure.fields, layout, slot + 1);
          sink.problem(slot + 1, valid,
                       where(d.position, i) + ": the record fails its own check: its bytes changed after it was written");
        } else {
          note(d.position, bs, "slot", "slot " + std::to_string(i) + ": neither empty nor a record that passes its "
                                       "own check; the slot was not taken");
        }
        continue;
      }
      if (slot[0] == tambril::kSlotEmpty) continue;
      if (slot[0] != tambril::kSlotLive) {
        note(d.position, bs, "slot",
             "slot " + std::to_string(i) + ": status byte " + std::to_string(slot[0]) +
                 " is neither 0 (empty) nor 1 (live); the slot was not taken");
        continue;
      }
      take(d.position, i, true);
    }
    if (onBlock) onBlock();
  }
  cur = b.data();
  for (const Survey::Damaged& dm : survey.damagedData()) {
    const std::size_t n = read(dm.position * bs, b.data(), bs);
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(n), b.end(), 0);
    const auto copy = soundAt(dm.position);
    if (copy) {
      // Its records were taken from the sound copy.
      const Survey::Finding f = Survey::FindingFor(dm.was);
      note(dm.position, n, dm.data ? "data" : f.role,
           dm.data ? "data block fails its checksum; a sound copy of it was taken from block " +
                         std::to_string(*copy) + ", and this one is ignored"
                   : std::string(f.message));
    } else {
      // The survey kept it as data: by its frame, or by a record in it that
      // proves itself.
      note(dm.position, n, "data",
           describe(dm.sealed  ? "block passes its checksum, but its frame does not name it a data block of this "
                                 "table here"
                    : dm.data ? "data block fails its checksum"
                              : "block fails its checksum and its frame is damaged",
                    damagedSlots(dm.position, n, static_cast<std::uint32_t>(dm.position))));
    }
    if (onBlock) onBlock();
  }
  const auto partialCopy = soundAt(survey.partialPosition());
  if (survey.partialBytes() > 0 && partialCopy) {
    // Its records were taken from the sound copy: taking them again here
    // would put each in twice.
    note(survey.partialPosition(), survey.partialBytes(), "data",
         "partial data block at the end of the file; a sound copy of it was taken from block " +
             std::to_string(*partialCopy) + ", and this one is ignored");
    if (onBlock) onBlock();
  } else if (survey.partialBytes() > 0) {
    const std::size_t n = read(survey.partialPosition() * bs, b.data(), survey.partialBytes());
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(n), b.end(), 0);
    note(survey.partialPosition(), n, "data",
         describe("partial data block at the end of the file (" + std::to_string(n) + " of " + std::to_string(bs) + " bytes)",
                  damagedSlots(survey.partialPosition(), n, static_cast<std::uint32_t>(survey.partialPosition()))));
    if (onBlock) onBlock();
  }
  findings.insert(findings.end(), added.begin(), added.end());
  std::stable_sort(findings.begin(), findings.end(),
                   [](const RebuildProblem& x, const RebuildProblem& y) { return x.firstBlock < y.firstBlock; });
}

}  // namespace ravlin::rebuild
