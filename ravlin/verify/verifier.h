// The verifier: every rule of the table format checked in one pass over the
// data chain and one over each index, with memory that does not grow with the
// number of records (a byte per block, and per index an order-independent
// fingerprint of its (key, locator) pairs compared with the records').
//
// Its walks are defined in three files: verifier.cpp (the block window, the
// data and free chains, the orphans, and run(), which sets the walks side by
// side), index_walk.cpp (the index trees, and the lane that walks them beside
// the data walk) and mismatch.cpp (which records and entries differ where the
// fingerprints disagree, and the records of damaged data blocks). The
// records' own thread is record_feed.h. Inside the library only: its callers
// go through CheckTableFile (findings.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravlin/api/progress.h"
#include "ravlin/verify/findings.h"
#include "ravlin/verify/record_feed.h"
#include "ravlin/verify/worker_pool.h"
#include "tambril/block.h"
#include "tambril/file_io.h"
#include "tambril/header.h"
#include "tambril/large_memory.h"
#include "tambril/structure.h"
#include "tambril/value.h"

namespace ravlin::verify {

using tambril::BlockKind;
using tambril::FieldPresent;
using tambril::InputFile;
using tambril::ResizePrefaulted;
using tambril::TableHeader;

// What the walks read at a time.
constexpr std::size_t kWindowBytes = std::size_t{128} << 10;

class Verifier {
 public:
  Verifier(const InputFile& file, const TableHeader& h, ProblemLog& log);

  bool KeyFieldsPresent(const std::uint8_t* r) const {
    for (std::uint16_t f = 0; f < s_.keyFields; ++f)
      if (!FieldPresent(r, f)) return false;
    return true;
  }

  // Returns true when the check ran to the end. Its findings and progress
  // reports are those of walking the data chain, the free chain, each index
  // and the orphans one after the other, whatever the threads' timing: the
  // indexes are walked on another thread meanwhile, with a map of the blocks
  // they claim of their own, and the data records' fingerprints computed on
  // a third. Where the two maps claim one block, the indexes are walked
  // again here, after the chains, as they would have been alone.
  // `beside`: the index walks and the fingerprints may run on threads of
  // their own; otherwise every walk runs on the caller's.
  bool run(bool beside);

  // The walk of every index alone (on the index lane): problems to logs[x],
  // each index's walked fingerprint to fingerprints[x] (none where the walk
  // could not compare it), blocks walked counted in `steps`.
  void walkIndexes(std::vector<ProblemLog>& logs, std::vector<std::optional<Fingerprint>>& fingerprints,
                   std::atomic<std::uint64_t>& steps);
  bool cutShort() const { return cutShort_; }
  const std::vector<std::uint8_t>& owners() const { return owner_; }

  // The owner of each block, once run() has ended; the verifier is done with it.
  std::vector<std::uint8_t> takeOwners() { return std::move(owner_); }

 private:
  void problem(const char* kind, std::optional<std::uint32_t> block, const std::string& message,
               std::optional<std::uint32_t> slot = {}, std::string index = {}) {
    log_->add({kind, block, slot, std::move(index), message});
  }
  std::string indexName(std::size_t i) const { return indexes_[i].primary ? "(primary)" : indexes_[i].name; }

  void checkFileLength();

  // The block `n` if its frame is sound and of `kind`; otherwise reports why
  // (once per block) and returns nullptr.
  // With `into`, the block is read there (bs bytes) rather than into a
  // buffer of the verifier's; with `readAlready` too, it is there already.
  const std::uint8_t* block(std::uint32_t n, BlockKind kind, const char* role, const std::string& index = {},
                            std::uint8_t* into = nullptr, bool readAlready = false);

  // Block n read into `buffer` (valid until that buffer is read into again);
  // what the device cannot give reads as zeros and is named at the end.
  // Blocks are served from a window of the file read kWindowBytes at a time (the
  // walks go mostly forward), copied out so each buffer stays its caller's.
  const std::uint8_t* read(std::uint32_t n, std::vector<std::uint8_t>& buffer) const {
    buffer.resize(bs_);
    return readTo(n, buffer.data());
  }
  const std::uint8_t* readTo(std::uint32_t n, std::uint8_t* buffer) const {
    const std::uint8_t* b = windowed(n, window_);
    if (b) std::memcpy(buffer, b, bs_);
    else std::memset(buffer, 0, bs_);
    return buffer;
  }

  struct Window {
    std::vector<std::uint8_t> bytes;
    std::uint64_t start = 0, size = 0;
  };
  // Block n in `w`, read around it when it is not there (valid until `w`
  // moves); nullptr past the end of the file.
  const std::uint8_t* windowed(std::uint32_t n, Window& w) const {
    const std::uint64_t at = static_cast<std::uint64_t>(n) * bs_;
    if (at < w.start || at + bs_ > w.start + w.size) {
      // A multiple of every block size small enough to stay in the cache
      // while its blocks are copied out, or less for a smaller file.
      const std::size_t window = static_cast<std::size_t>(
          std::min<std::uint64_t>(kWindowBytes, (file_.size() + bs_ - 1) / bs_ * bs_ + bs_));
      ResizePrefaulted(w.bytes, window);
      w.start = at - at % window;
      w.size = file_.readAround(w.start, w.bytes.data(), window, bs_);
      if (at + bs_ > w.start + w.size) return nullptr;
    }
    return w.bytes.data() + (at - w.start);
  }

  // With a feed: data block n read straight into its room, and the blocks
  // after it into the rooms after that while the chain keeps to file order
  // (twice as many each time), so a chain in file order is read in large
  // reads without a copy, and one in no order a block at a time. False when
  // n is not a block of the file (block() says why).
  bool readAhead(std::uint32_t n, std::uint8_t* room);

  // Claims a block for one owner; false (and a problem) when it already has one.
  bool claim(std::uint32_t n, std::uint8_t owner, const char* role) {
    if (owner_[n] == kUnowned) {
      owner_[n] = owner;
      return true;
    }
    problem("block", n, std::string(role) + " block " + std::to_string(n) +
                            (owner_[n] == owner ? " is reached twice (the links form a loop)"
                                                : " is also used by another chain or index"));
    return false;
  }

  void checkData();
  void checkFree();
  void checkIndexes();

  // The index's (key, locator) pairs against the records'.
  void compareIndex(std::size_t x, const Fingerprint& walked);

  // Walks index x level by level; the fingerprint of its leaf entries when
  // the walk reached the end and the counts agree, so that the entries can
  // be compared with the records.
  std::optional<Fingerprint> walkIndex(std::size_t x, PhaseProgress& progress);

  // A child read while checking its parent (valid until the next child is
  // read); its own problems are reported when its level is walked. The
  // children have a window of their own, so the walk of the level above
  // keeps its place in the file.
  const std::uint8_t* ChildBlock(std::uint32_t n);
  bool KeyComplete(std::size_t x, const std::uint8_t* key) const;

  // The fingerprints disagree: find which records and entries differ.
  void locateMismatch(std::size_t x);

  // Whether slot `slot` of block n is a record of a data block that fails
  // its checksum, and the record fails its own check too.
  bool NamesDamagedRecord(std::uint32_t n, std::uint16_t slot) const;

  // The first leaf entry with this key, found through the tree (whose blocks
  // have been checked by now); nullptr when there is none.
  const std::uint8_t* FindKey(std::size_t x, const std::uint8_t* key);

  // Block n read again when it fails its checksum but its frame is still
  // that of this table's data block n (with record checks only); nullptr
  // otherwise.
  const std::uint8_t* damagedButFramed(std::uint32_t n);

  // A data block of the chain that fails its checksum: each record's own
  // check tells which records are damaged and which a rebuild keeps.
  void nameDamagedRecords(std::uint32_t n);

  // fn(block, slot, record) for each record the data walk took, in chain
  // order, read again (for the matching of locateMismatch).
  template <class Fn>
  void ForEachRecord(Fn&& fn) const;
  // fn(entry) for each entry of index x's leaves, in leaf order.
  template <class Fn>
  void ForEachLeafEntry(std::size_t x, Fn&& fn) const;

  // Blocks no chain or index reached, reported as runs of neighbours.
  void checkOrphans();

  const InputFile& file_;
  // One buffer per kind of walk, so a block one walk holds is never
  // overwritten by another it calls (an index level and the children it
  // checks; the records and the key lookups they make).
  mutable std::vector<std::uint8_t> blockBuffer_, recordBuffer_, leafBuffer_;
  mutable Window window_, childWindow_;
  const TableHeader& h_;
  const TableStructure& s_;
  ProblemLog* log_;
  RecordLayout layout_;
  std::size_t bs_;
  std::size_t slots_;
  std::size_t slotBytes_;
  bool recordChecks_;
  std::vector<Index> indexes_;
  std::vector<std::size_t> keyBytes_;
  std::vector<KeyEncoder> plans_;
  RecordRules rules_;  // the common case of the record rules, without messages
  std::vector<std::uint8_t> owner_;
  std::vector<Fingerprint> fingerprints_;
  std::uint64_t fileBlocks_ = 0;
  bool cutShort_ = false;
  bool dataChainComplete_ = false;
  bool trust_ = false;  // checkData leaves the checks of sound blocks' records to the feed
  RecordFeed* feed_ = nullptr;                  // while the data walk hands its records over
  // Read ahead into the feed's rooms: block aheadBlock_ is in the next room,
  // and aheadLeft_ - 1 blocks after it in the rooms after that.
  std::uint32_t aheadBlock_ = 0;
  std::size_t aheadLeft_ = 0, aheadRun_ = 1;
  std::atomic<std::uint64_t>* steps_ = nullptr;  // blocks walked, on the index lane
};

// The index walks of a check, on a thread of their own (see Verifier::run).
class IndexLane {
 public:
  IndexLane(const InputFile& file, const TableHeader& h);
  IndexLane(const IndexLane&) = delete;
  IndexLane& operator=(const IndexLane&) = delete;

  // Waits for the walks to end (the user may cancel meanwhile).
  void join();
  std::uint64_t steps() const { return steps_.load(); }
  const ProblemLog& log(std::size_t x) const { return logs_[x]; }
  const std::optional<Fingerprint>& fingerprint(std::size_t x) const { return fingerprints_[x]; }
  const std::vector<std::uint8_t>& owners() const { return verifier_.owners(); }
  bool cutShort() const { return verifier_.cutShort(); }

 private:
  ProblemLog scratch_;  // nothing is logged before walkIndexes names each index's log
  Verifier verifier_;
  std::vector<ProblemLog> logs_;
  std::vector<std::optional<Fingerprint>> fingerprints_;
  std::atomic<std::uint64_t> steps_{0};
  std::exception_ptr failed_;
  std::unique_ptr<Beside> thread_;  // last: it waits for the walks before the rest goes
};

}  // namespace ravlin::verify
