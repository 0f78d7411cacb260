// Salvage: what a damaged table file still holds, read block by block
// whatever its links and indexes say.
//
// The survey classifies every block of the file: a data block of this table
// whose checksum holds is taken (once per block number: a block found at two
// places counts once, the copy at its own place first); a block that fails
// its checksum is kept apart; everything else that cannot be read is a
// finding for the rebuild error table. Extraction then reads the taken blocks
// in salvage order (along the data chain the header names, then the rest by
// block number) and hands every live slot to a sink: as good when it passes
// its own record check (tables with record checks) and the format's value
// rules, as a problem otherwise.
//
// A block that fails its checksum is read slot by slot, whatever its frame
// says: in a table with record checks, every slot whose record passes its own
// check (seeded with the block's place) is good, so one bad byte costs one
// record and a damaged frame costs none; a slot that fails its check but
// still decodes goes to review. Without record checks, only slots that still
// decode are taken, and only for review. Empty slots are never taken: the
// format zeroes deleted slots.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ravlin/rebuild_api.h"
#include "tambril/file_io.h"
#include "tambril/header.h"
#include "tambril/structure.h"

namespace ravlin::rebuild {

// How to read the file: its block size, its table identifier and the
// structure of its records.
struct Geometry {
  bool headerFound = false;
  tambril::TableHeader header;  // when headerFound
  std::vector<std::string> headerProblems;
  tambril::TableStructure structure;  // the records' structure: the header's, or the descriptor's
  std::uint32_t blockSize = 0;
  std::uint64_t tableId = 0;
  std::uint32_t headerBlocks = 0;  // blocks [0, headerBlocks) are the header copies (when found)
  std::uint16_t tableLevel = 0;    // the header's, or the level whose slots the data blocks fit
};

// The geometry of a file whose header was found.
Geometry GeometryOf(const tambril::FoundHeader& found);

// Finds block size and table identifier of a file without a readable header,
// reading it with `structure` (the descriptor's): the block size under which
// most blocks are sound, the identifier most data blocks carry. Returns why
// the file cannot be salvaged with that structure (no table block at all, or
// most data blocks do not fit the structure's record layout).
std::optional<std::string> GuessGeometry(const tambril::InputFile& file, const tambril::TableStructure& structure,
                                         Geometry& out, const std::function<void(std::uint64_t)>& onBytes);

class Survey {
 public:
  // `fileBytes`: the size of the file to be surveyed, to make room for its
  // data blocks at once.
  Survey(const Geometry& g, std::uint64_t fileBytes);

  // Feeds the file in order, in chunks that start at multiples of 32768.
  void consume(std::uint64_t offset, const std::uint8_t* bytes, std::size_t size);
  void finish(std::uint64_t fileSize);

  struct DataBlock {
    std::uint64_t position = 0;
    std::uint32_t number = 0;  // as its frame says
    std::uint32_t next = 0;
  };
  // After finish(): the data blocks to take, in salvage order.
  const std::vector<DataBlock>& goodData() const { return good_; }
  // What a damaged block's frame says it was, for the finding to report when
  // no record is found in it.
  enum class Was : std::uint8_t { kUnframed, kOtherData, kIndex, kFree, kUnknown };
  struct Finding {
    const char* role;
    const char* message;
  };
  static Finding FindingFor(Was was);
  // Blocks that fail their checksum and may hold records: their position,
  // whether their frame still says they are data blocks of this table, and
  // what else it says (16 bytes a block: a file of damaged blocks costs
  // little more than the list of its sound ones).
  struct Damaged {
    std::uint64_t position = 0;
    bool data = false;
    Was was = Was::kUnknown;
    // It passes its checksum, but its frame does not name it a data block
    // of this table at this place (a frame changed and sealed again), while
    // a record in it proves itself here.
    bool sealed = false;
  };
  // And the size of the partial block at the end of the file when it is one.
  const std::vector<Damaged>& damagedData() const { return damaged_; }
  std::uint64_t partialPosition() const { return partialPosition_; }
  std::size_t partialBytes() const { return partialBytes_; }
  std::vector<RebuildProblem>& findings() { return findings_; }

 private:
  void block(std::uint64_t position, const std::uint8_t* b);
  // Whether some slot of a block holds a record whose own check passes at
  // this position; only the first `tries` slots that are not empty are
  // checked.
  bool HoldsProvenRecord(std::uint64_t position, const std::uint8_t* b, std::size_t tries = SIZE_MAX) const;
  // Without record checks: whether some slot holds a live record that
  // decodes, as a data block's would (an index or free block's bytes do not).
  bool HoldsDecodableRecord(const std::uint8_t* b) const;
  // Keeps a sealed block whose frame is wrong for extraction when a record
  // in it proves itself; false when none does.
  bool KeepIfProven(std::uint64_t position, const std::uint8_t* b, Was was, std::size_t tries = SIZE_MAX);
  void add(std::uint64_t position, const std::string& role, const std::string& message);
  // A table without record checks: a block that may have been a data block
  // (its frame is damaged, or says another kind) is held back until the
  // survey ends, and taken for review only where a data block's frame, or
  // the header, names it as a neighbour in the data chain. `message`: the
  // finding when it is not named (none for a sound block of another kind).
  // `next`, `prev`: the links its frame holds, if it has one: the data
  // chain goes on through a block it names.
  void suspect(const Damaged& d, std::string message, std::uint32_t next = 0, std::uint32_t prev = 0);

  const Geometry& g_;
  std::size_t bs_;
  tambril::RecordLayout layout_;
  std::size_t recordSize_, slotBytes_, slots_;
  std::vector<DataBlock> good_;
  std::vector<Damaged> damaged_;
  bool checks_ = false;                      // the table has record checks
  std::vector<std::uint32_t> named_;         // without them: the chain links of data frames
  struct Suspect {
    Damaged block;
    std::uint32_t message = 0;  // 1 + its index in suspectMessages_, or 0
    std::uint32_t next = 0, prev = 0;
  };
  std::vector<Suspect> suspects_;  // in order of position
  std::vector<std::string> suspectMessages_;
  std::uint64_t partialPosition_ = 0;
  std::size_t partialBytes_ = 0;
  std::vector<std::uint8_t> tail_;  // the partial block at the end of the file
  std::vector<RebuildProblem> findings_;
};

class SalvageSink {
 public:
  virtual ~SalvageSink() = default;
  // A valid live record of a sound data block, in salvage order.
  virtual void good(const std::uint8_t* record) = 0;
  // Where a good record was read. `sound`: its block passed its checksum
  // and its frame names it a data block of this table, so the record can be
  // read again from the block at `position`, slot `slot`, as long as the
  // block still ends in `checksum` (its stored XXH3-64) and that checksum
  // still holds. Records of blocks read slot by slot are not sound.
  struct Origin {
    std::uint64_t position = 0;
    std::uint32_t slot = 0;
    bool sound = false;
    std::uint64_t checksum = 0;
  };
  // Extract hands every good record over here; a sink that has no use for
  // the origin takes it in good().
  virtual void goodAt(const std::uint8_t* record, const Origin&) { good(record); }
  // A record for review: `valid` false when it breaks the format's value
  // rules (from a sound block); true when it decodes but comes from a block
  // that fails its checksum.
  virtual void problem(const std::uint8_t* record, bool valid, const std::string& reason) = 0;
};

// Reads the survey's blocks through `read` (offset, buffer, size) -> bytes
// read, and hands their records to `sink`; adds findings for slots and
// damaged blocks. `onBlock` is called once per block read.
void Extract(Survey& survey, const Geometry& g,
             const std::function<std::size_t(std::uint64_t, std::uint8_t*, std::size_t)>& read, SalvageSink& sink,
             const std::function<void()>& onBlock);

// Findings to report: at most this many rows, the rest summed up.
inline constexpr std::size_t kMaxFindings = 100000;

}  // namespace ravlin::rebuild
