#include "ravlin/verify/findings.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ravlin/api/progress.h"
#include "ravlin/repair/side_tables.h"
#include "tambril/block.h"

namespace ravlin {

void ProblemLog::add(VerifyFinding p) {
  if (kept_.size() < limit_) kept_.push_back(std::move(p));
  else ++dropped_;
}

void ProblemLog::append(const ProblemLog& other) {
  for (const VerifyFinding& p : other.kept_) add(p);
  dropped_ += other.dropped_;
}

namespace {

// The last row of an error table whose log counted `dropped` rows it did not keep.
VerifyFinding SummaryRow(std::uint64_t dropped) {
  return {"summary", {}, {}, {}, std::to_string(dropped) + " further problems are not listed"};
}

}  // namespace

std::vector<VerifyFinding> ProblemLog::takeTableRows() {
  std::vector<VerifyFinding> rows = std::move(kept_);
  if (dropped_) rows.push_back(SummaryRow(dropped_));
  kept_.clear();
  dropped_ = 0;
  return rows;
}

tambril::TableStructure ProblemLog::TableStructure() {
  using tambril::Field;
  using tambril::FieldType;
  tambril::TableStructure s;
  s.fields = {Field{"Problem", FieldType::kLong, 0}, Field{"Kind", FieldType::kAlpha, 16},
              Field{"Block", FieldType::kLong, 0},   Field{"Slot", FieldType::kLong, 0},
              Field{"Index", FieldType::kAlpha, 31}, Field{"Message", FieldType::kAlpha, 255}};
  s.keyFields = 1;
  return s;
}

void ProblemLog::write(const std::string& path, tambril::Directory* directory, const std::string& like) const {
  const tambril::TableStructure s = TableStructure();
  SideTableRows rows(s);
  std::uint64_t n = 0;
  auto number = [](const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : std::string(); };
  auto add = [&](const VerifyFinding& p) {
    rows.add({std::to_string(++n), p.kind, number(p.block), number(p.slot), p.index, p.message});
  };
  for (const VerifyFinding& p : kept_) add(p);
  if (dropped_) add(SummaryRow(dropped_));
  WriteSideTable(path, s, rows.records(), directory, like);
}

namespace {

using tambril::InputFile;

// Without a header: whether data blocks remain, at any block size; where
// none does, how many sound blocks of other kinds (index, free) remain at
// the block size with most of them (`others`): a rebuild told the structure
// finds the table by them and may still take records from damaged blocks.
std::uint64_t CountDataBlocks(const InputFile& file, std::uint32_t* blockSize, std::uint64_t* others) {
  using tambril::kBlockSizes;
  // One pass over the file, every block size tried on each chunk.
  constexpr std::size_t kChunk = std::size_t{1} << 20;  // a multiple of every block size
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, file.size())));
  std::array<std::uint64_t, kBlockSizes.size()> found{}, sound{};
  for (std::uint64_t start = 0; start < file.size(); start += kChunk) {
    KeepReporting();
    const std::size_t n = file.readAround(start, chunk.data(), chunk.size());
    for (std::size_t si = 0; si < kBlockSizes.size(); ++si) {
      const std::uint32_t bs = kBlockSizes[si];
      for (std::size_t at = 0; at + bs <= n; at += bs) {
        tambril::BlockHeader bh;
        const std::uint8_t* b = chunk.data() + at;
        if (!tambril::DecodeBlockHeader(b, &bh) || bh.sizeShift != tambril::BlockSizeShift(bs) ||
            !tambril::ChecksumHolds(b, bs))
          continue;
        if (bh.kind == tambril::BlockKind::kData) ++found[si];
        else if (bh.kind != tambril::BlockKind::kHeader) ++sound[si];
      }
    }
  }
  std::uint64_t best = 0;
  *others = 0;
  for (std::size_t si = 0; si < kBlockSizes.size(); ++si)
    if (found[si] > best) {
      best = found[si];
      *blockSize = kBlockSizes[si];
    }
  if (best == 0)
    for (std::size_t si = 0; si < kBlockSizes.size(); ++si)
      if (sound[si] > *others) {
        *others = sound[si];
        *blockSize = kBlockSizes[si];
      }
  return best;
}

}  // namespace

TableCheck CheckTable(const InputFile& file, ProblemLog& log) {
  TableCheck out;
  PhaseProgress header(nex::kPhaseHeader, 1);
  out.header = tambril::FindHeader(file, &out.headerProblems);
  for (const std::string& p : out.headerProblems) log.add({"header", {}, {}, {}, p});
  header.finish();
  if (!out.header) {
    const bool newer = std::any_of(out.headerProblems.begin(), out.headerProblems.end(), [](const std::string& p) {
      return p.find(tambril::kNewerLevel) != std::string::npos;
    });
    std::uint32_t bs = 0;
    std::uint64_t others = 0;
    const std::uint64_t dataBlocks = newer ? 0 : CountDataBlocks(file, &bs, &others);
    if (newer) {
      out.level = 4;
      log.add({"header", {}, {}, {}, "the table is of a newer table level than this library reads"});
    } else if (dataBlocks > 0) {
      out.level = 3;
      log.add({"header", {}, {}, {}, "no header copy can be read, but " + std::to_string(dataBlocks) +
                                         " data blocks of " + std::to_string(bs) +
                                         " bytes remain: rebuild with the table's structure given by hand"});
    } else if (others > 0) {
      out.level = 3;
      log.add({"header", {}, {}, {}, "no header copy and no whole data block can be read, but " +
                                         std::to_string(others) + " other blocks of a table of " + std::to_string(bs) +
                                         " bytes remain: rebuild with the table's structure given by hand, which may "
                                         "still find records in the damaged blocks"});
    } else {
      out.level = 4;
      log.add({"header", {}, {}, {}, "the file holds no table header and no table data"});
    }
    // The indexes and the data are not checked without a header: their
    // gauges are not moved.
  } else {
    const bool complete = CheckTableFile(file, out.header->header, log);
    out.level = !complete ? 2 : log.empty() ? 0 : 1;
  }
  // A part of the file that could not be read (another program cut it
  // short meanwhile, or the device failed) read as zeros: the check could
  // not be completed, whatever it found.
  if (file.changed()) {
    out.level = 2;
    std::string where;
    if (!file.unreadable().empty()) where = " (" + tambril::DescribeRanges(file.unreadable()) + ")";
    log.add({"file", {}, {}, {}, "part of the file could not be read while it was checked" + where +
                                     ": another program cut it short, or the device failed; the check could not "
                                     "be completed and what it found there may be wrong"});
  }
  return out;
}

}  // namespace ravlin
