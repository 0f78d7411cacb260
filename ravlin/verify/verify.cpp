// RvVerifyTable: checks every rule of the table format, in one pass over the
// data chain and one over each index, with memory that does not grow with the
// number of records (a byte per block, and per index an order-independent
// fingerprint of its (key, locator) pairs compared with the records').
//
// Levels written through errorLevel:
//   0 no problem found
//   1 problems found, and the check ran to the end
//   2 the check could not run to the end (the file is cut short)
//   3 no header copy can be read, but data blocks remain
//   4 no table this library can rebuild (no header and no data, or a newer
//     table level)
// Inlined: the verifier hashes a short string per record and index.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nex/callback.h"
#include "ravlin/verify/worker_pool.h"
#include "ravlin/api/operations.h"
#include "ravlin/api/progress.h"
#include "ravlin/repair_api.h"
#include "ravlin/repair/folder.h"
#include "ravlin/repair/side_tables.h"
#include "ravlin/api/table_access.h"
#include "ravlin/verify/findings.h"
#include "tambril/block.h"
#include "tambril/btree.h"
#include "tambril/coding.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/identity.h"
#include "tambril/large_memory.h"
#include "tambril/value.h"

namespace ravlin {
namespace {

using namespace tambril;

// Order-independent fingerprint of a multiset of byte strings.
struct Fingerprint {
  std::uint64_t count = 0, sum = 0, mixed = 0;
  void add(const std::uint8_t* p, std::size_t n) { addHash(EntryHash(p, n)); }
  void addHash(std::uint64_t h) {
    ++count;
    sum += h;
    mixed += h * h + (h >> 29);
  }
  void add(const Fingerprint& o) {
    count += o.count;
    sum += o.sum;
    mixed += o.mixed;
  }
  bool operator==(const Fingerprint&) const = default;
};

// The data records' side of the index fingerprints, computed on another
// thread: the data walk reads each block of its chain into a batch, names the
// records it takes, and hands full batches over. The sums are the same in
// whatever order the records arrive, so the result does not depend on the
// threads' timing. Memory: a fixed set of batches.
class RecordFeed {
 public:
  // `blocks`: how many blocks the walk expects, so a small table's batches
  // stay small.
  // `rules`, `tableId`, `recordChecks`: for the records the walk hands over
  // unchecked (see take()).
  RecordFeed(const TableStructure& s, const RecordLayout& layout, const std::vector<Index>& indexes,
             std::size_t blockSize, std::size_t slotBytes, std::size_t slotsPerBlock, std::uint64_t blocks,
             const RecordRules& rules, std::uint64_t tableId, bool recordChecks)
      : s_(s), layout_(layout), indexes_(indexes), rules_(rules), tableId_(tableId), recordChecks_(recordChecks),
        bs_(blockSize), slotBytes_(slotBytes),
        perBatch_(static_cast<std::size_t>(std::clamp<std::uint64_t>(blocks / 4, 1, std::max<std::size_t>(1, kBatchBytes / blockSize)))),
        fingerprints_(indexes.size()) {
    for (const Index& x : indexes_) {
      keyBytes_.push_back(KeyBytes(s_, x));
      plans_.emplace_back(s_, layout_, x);
    }
    // One allocation for every batch: large enough, it is one huge page.
    slab_ = MakeLargeArray<std::uint8_t>(batches_.size() * perBatch_ * bs_);
    for (std::size_t k = 0; k < batches_.size(); ++k) {
      Batch& b = batches_[k];
      b.bytes = slab_.get() + k * perBatch_ * bs_;
      b.numbers.reserve(perBatch_);
      b.records.resize(perBatch_ * slotsPerBlock);  // a record per slot at most
      free_.push_back(&b);
    }
    start(take(free_));
    worker_ = std::make_unique<Beside>([this] { work(); });
  }
  ~RecordFeed() { stop(); }
  RecordFeed(const RecordFeed&) = delete;
  RecordFeed& operator=(const RecordFeed&) = delete;

  // Where the next block of the chain is to be read to; it joins the batch
  // only when commit() names it.
  std::uint8_t* room() { return current_->bytes + current_->numbers.size() * bs_; }
  void commit(std::uint32_t n) {
    current_->numbers.push_back(n);
    blockTag_ = static_cast<std::uint32_t>(current_->numbers.size() - 1) << 16;
  }
  std::size_t roomsLeft() const { return perBatch_ - current_->numbers.size(); }
  // The records of the block last committed that are the table's: the walk
  // writes tag(unchecked) | slot for each, from records() on, and names the
  // end with took(). `unchecked`: the walk left their own check and the
  // common record rules to the feed (see unsound()).
  std::uint32_t* records() const { return nextRecord_; }
  std::uint32_t tag(bool unchecked) const { return blockTag_ | (unchecked ? kUnchecked : 0u); }
  void took(std::uint32_t* end) { nextRecord_ = end; }
  // Called after each block: hands the batch over when it is full.
  void endBlock() {
    if (current_->numbers.size() < perBatch_) return;
    handOver();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    start(take(free_));
  }
  // The fingerprints of every record taken, once the walk has ended.
  std::vector<Fingerprint> finish() {
    handOver();
    stop();
    if (failed_) std::rethrow_exception(failed_);
    return fingerprints_;
  }
  // Whether a full batch waits for the feed's thread: the walk then checks
  // its records itself rather than add to the feed's work.
  bool behind() const { return waiting_.load(std::memory_order_relaxed) > 0; }
  // After finish(): whether a record taken unchecked fails its own check or
  // is not plainly sound by the record rules, so that the walk must be done
  // again with every check of its own.
  bool unsound() const { return unsound_; }

 private:
  static constexpr std::size_t kBatchBytes = std::size_t{512} << 10;
  static constexpr std::uint32_t kUnchecked = 1u << 31;  // a record's tag: block << 16 | slot, below this
  struct Batch {
    std::uint8_t* bytes = nullptr;       // perBatch_ blocks, in slab_
    std::vector<std::uint32_t> numbers;  // the block number of each block held
    std::vector<std::uint32_t> records;  // block in the batch << 16 | slot, room for a record per slot
    std::size_t recordCount = 0;
  };

  void start(Batch* b) {
    current_ = b;
    nextRecord_ = b->records.data();
  }

  static Batch* take(std::vector<Batch*>& from) {
    Batch* b = from.front();
    from.erase(from.begin());
    return b;
  }

  void handOver() {
    if (!current_ || current_->numbers.empty()) return;
    current_->recordCount = static_cast<std::size_t>(nextRecord_ - current_->records.data());
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(current_);
      waiting_.store(ready_.size(), std::memory_order_relaxed);
      current_ = nullptr;
    }
    changed_.notify_all();
  }

  void stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    if (worker_) worker_->wait();
  }

  void work() {
    // Entries are encoded a group at a time and hashed after: a hash that
    // loaded an entry just stored piecewise would wait for each store.
    constexpr std::size_t kGroup = 64;
    std::vector<std::vector<std::uint8_t>> entries(indexes_.size());
    for (std::size_t x = 0; x < indexes_.size(); ++x) entries[x].resize(kGroup * (keyBytes_[x] + kLocatorBytes));
    for (;;) {
      Batch* b = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !ready_.empty() || closed_; });
        if (ready_.empty()) return;
        b = take(ready_);
        waiting_.store(ready_.size(), std::memory_order_relaxed);
      }
      if (!failed_) {
        try {
          for (std::size_t from = 0; from < b->recordCount; from += kGroup) {
            const std::size_t m = std::min(kGroup, b->recordCount - from);
            for (std::size_t k = 0; k < m; ++k) {
              const std::uint32_t at = b->records[from + k], i = (at & ~kUnchecked) >> 16, slot = at & 0xFFFFu;
              const std::uint8_t* r = b->bytes + i * bs_ + kBlockHeaderSize + slot * slotBytes_ + 1;
              if ((at & kUnchecked) && !unsound_ &&
                  ((recordChecks_ && !RecordCheckHolds(r - 1, layout_.recordSize, tableId_, b->numbers[i], slot)) ||
                   !rules_.looksSound(r)))
                unsound_ = true;
              for (std::size_t x = 0; x < indexes_.size(); ++x) {
                std::uint8_t* e = entries[x].data() + k * (keyBytes_[x] + kLocatorBytes);
                plans_[x].encode(r, e);
                PutLocator(e + keyBytes_[x], b->numbers[i], static_cast<std::uint16_t>(slot));
              }
            }
            for (std::size_t x = 0; x < indexes_.size(); ++x) {
              const std::size_t eb = keyBytes_[x] + kLocatorBytes;
              // Summed in a local: a sum kept in memory would be stored and
              // loaded back for every entry.
              Fingerprint sum = fingerprints_[x];
              for (std::size_t k = 0; k < m; ++k) sum.add(entries[x].data() + k * eb, eb);
              fingerprints_[x] = sum;
            }
          }
        } catch (...) {
          failed_ = std::current_exception();
        }
      }
      b->numbers.clear();
      b->recordCount = 0;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(b);
      }
      changed_.notify_all();
    }
  }

  const TableStructure& s_;
  const RecordLayout& layout_;
  const std::vector<Index>& indexes_;
  const RecordRules& rules_;
  std::uint64_t tableId_;
  bool recordChecks_;
  bool unsound_ = false;  // the worker's until it is joined
  std::vector<std::size_t> keyBytes_;
  std::vector<KeyEncoder> plans_;
  std::size_t bs_, slotBytes_, perBatch_;
  LargeArray<std::uint8_t> slab_;  // every batch's blocks
  std::array<Batch, 4> batches_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch*> free_, ready_;
  Batch* current_ = nullptr;
  std::uint32_t* nextRecord_ = nullptr;  // the next record's place in current_
  std::uint32_t blockTag_ = 0;           // the block last committed, as a record names it
  bool closed_ = false;
  std::atomic<std::size_t> waiting_{0};  // ready_.size(), read without the lock
  std::vector<Fingerprint> fingerprints_;  // the worker's until it is joined
  std::exception_ptr failed_;              // likewise
  std::unique_ptr<Beside> worker_;
};

// What the walks read at a time.
constexpr std::size_t kWindowBytes = std::size_t{128} << 10;

class Verifier {
 public:
  Verifier(const InputFile& file, const TableHeader& h, ProblemLog& log)
      : file_(file), h_(h), s_(h.structure), log_(&log), layout_(LayoutOf(s_.fields)), bs_(s_.blockSize),
        slots_(SlotsPerDataBlock(bs_, layout_.recordSize, h.tableLevel)),
        slotBytes_(SlotBytes(layout_.recordSize, h.tableLevel)), recordChecks_(HasRecordChecks(h.tableLevel)),
        indexes_(AllIndexes(s_)), rules_(s_.fields, layout_),
        fingerprints_(indexes_.size()) {
    fileBlocks_ = file_.size() / bs_;
    // Only blocks the file holds are ever claimed (block() refuses the rest),
    // so a header that claims more blocks costs nothing.
    ResizePrefaulted(owner_, static_cast<std::size_t>(std::min<std::uint64_t>(h.blockCount, fileBlocks_)), std::uint8_t{kUnowned});
    for (std::uint32_t b = 0; b < 2 * h_.headerBlocks && b < owner_.size(); ++b) owner_[b] = kOwnedHeader;
    for (const Index& x : indexes_) {
      keyBytes_.push_back(KeyBytes(s_, x));
      plans_.emplace_back(s_, layout_, x);
    }
  }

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
                   std::atomic<std::uint64_t>& steps) {
    const QuietProgress quiet;  // the calling thread reports the lane's progress
    PhaseProgress progress(nex::kPhaseIndexes, 1);
    steps_ = &steps;
    for (std::size_t x = 0; x < indexes_.size(); ++x) {
      log_ = &logs[x];
      fingerprints[x] = walkIndex(x, progress);
    }
  }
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

  void checkFileLength() {
    const std::uint64_t expected = static_cast<std::uint64_t>(h_.blockCount) * bs_;
    if (file_.size() < expected) {
      cutShort_ = true;
      problem("file", {}, "the file is " + std::to_string(file_.size()) + " bytes, " +
                              std::to_string(expected - file_.size()) + " bytes short of its " +
                              std::to_string(h_.blockCount) + " blocks: it has been cut short");
    } else if (file_.size() > expected) {
      problem("file", {}, "the file has " + std::to_string(file_.size() - expected) + " bytes after its last block");
    }
  }

  // The block `n` if its frame is sound and of `kind`; otherwise reports why
  // (once per block) and returns nullptr.
  // With `into`, the block is read there (bs bytes) rather than into a
  // buffer of the verifier's; with `readAlready` too, it is there already.
  const std::uint8_t* block(std::uint32_t n, BlockKind kind, const char* role, const std::string& index = {},
                            std::uint8_t* into = nullptr, bool readAlready = false) {
    if (n < 2 * h_.headerBlocks || n >= h_.blockCount) {
      problem("block", n, std::string(role) + " link points to block " + std::to_string(n) + ", outside the table", {}, index);
      return nullptr;
    }
    if (n >= fileBlocks_) {
      cutShort_ = true;
      problem("file", n, std::string(role) + " block " + std::to_string(n) + " is missing: the file is cut short", {}, index);
      return nullptr;
    }
    const std::uint8_t* b = into ? (readAlready ? into : readTo(n, into)) : read(n, blockBuffer_);
    std::string why;
    BlockHeader bh;
    if (!DecodeBlockHeader(b, &bh)) why = "has no block magic";
    else if (!ChecksumHolds(b, bs_)) why = "fails its checksum";
    else if (bh.number != n) why = "names itself block " + std::to_string(bh.number) + " (a block copied to the wrong place)";
    else if (bh.tableId != h_.tableId) why = "belongs to another table";
    else if (bh.sizeShift != BlockSizeShift(static_cast<std::uint32_t>(bs_))) why = "states the wrong block size";
    else if (bh.kind != kind) why = "is of kind " + std::to_string(static_cast<int>(bh.kind)) + ", not a " + role + " block";
    else if (bh.aux3 != 0) why = "has nonzero reserved bytes";
    if (why.empty()) return b;
    problem("block", n, std::string(role) + " block " + std::to_string(n) + " " + why, {}, index);
    return nullptr;
  }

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
  bool readAhead(std::uint32_t n, std::uint8_t* room) {
    if (aheadLeft_ > 0 && aheadBlock_ == n) return true;
    if (n < 2 * h_.headerBlocks || n >= h_.blockCount || n >= fileBlocks_) return false;
    aheadRun_ = aheadBlock_ == n ? std::min<std::size_t>({2 * aheadRun_, feed_->roomsLeft(), std::max<std::size_t>(1, kWindowBytes / bs_)}) : 1;
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(
        {std::max<std::size_t>(aheadRun_, 1), feed_->roomsLeft(), fileBlocks_ - n, h_.blockCount - n}));
    file_.readAround(static_cast<std::uint64_t>(n) * bs_, room, k * bs_, bs_);
    aheadBlock_ = n;
    aheadLeft_ = k;
    return true;
  }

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

  void checkData() {
    PhaseProgress progress(nex::kPhaseData, h_.dataBlocks);
    const std::size_t slotBytes = slotBytes_;
    const std::vector<std::uint16_t> autoIncs = [&] {
      std::vector<std::uint16_t> v;
      for (std::uint16_t f = 0; f < s_.fields.size(); ++f)
        if (s_.fields[f].type == FieldType::kAutoInc) v.push_back(f);
      return v;
    }();
    std::vector<std::uint8_t> previousKey;
    auto entryBytes = [&](std::size_t x) { return keyBytes_[x] + kLocatorBytes; };
    const std::size_t pk = s_.keyFields ? KeyBytes(s_, indexes_[0]) : 0;
    if (pk) previousKey.resize(pk);
    // With a feed, the keys of this record and the one before, in turn.
    std::vector<std::uint8_t> keyPair(2 * pk);
    std::size_t keyNow = 0;
    const std::uint8_t* previous = nullptr;  // the primary key of the record before
    // A primary key of one 4-byte integer field (the commonest) is compared
    // as a number (see NumberKey).
    const std::optional<NumberKey> numberKey = pk ? NumberKey::Of(s_, layout_, indexes_[0]) : std::nullopt;
    std::optional<std::int64_t> previousNumber;
    // Without a feed, a block's entries are held and hashed into the
    // fingerprints once the block is walked: a hash that loaded an entry
    // just stored piecewise would wait for each store.
    std::vector<std::vector<std::uint8_t>> held(feed_ ? 0 : indexes_.size());
    for (std::size_t x = 0; x < held.size(); ++x) held[x].resize(slots_ * entryBytes(x));
    std::size_t heldCount = 0;
    // Key fields must hold values; the full validity check runs only where
    // there is something beyond that to check, or that fails.
    const bool checkValidity = !s_.checks.empty();
    std::uint64_t live = 0;
    std::uint32_t visited = 0, prev = 0, n = h_.firstData;
    std::int64_t maxAutoInc = 0;
    while (n != 0) {
      if (visited == h_.dataBlocks) {
        problem("data chain", n, "the data chain goes on past its " + std::to_string(h_.dataBlocks) + " blocks");
        break;
      }
      std::uint8_t* room = feed_ ? feed_->room() : nullptr;
      const std::uint8_t* b = block(n, BlockKind::kData, "data", {}, room, room && readAhead(n, room));
      // A data block that fails its checksum but whose frame is still its
      // own: with record checks, its records that pass theirs are checked as
      // any other, and the chain goes on through its links.
      bool damaged = false;
      if (!b) {
        nameDamagedRecords(n);
        b = damagedButFramed(n);
        damaged = b != nullptr;
        if (b && room) b = static_cast<const std::uint8_t*>(std::memcpy(room, b, bs_));
      }
      if (!b || !claim(n, kOwnedData, "data")) {
        problem("data chain", n, "the data chain cannot be followed beyond block " + std::to_string(n) +
                                     "; the records of the data blocks after it are not checked (a rebuild recovers them)");
        break;
      }
      ++visited;
      progress.advance();
      if (feed_) {
        feed_->commit(n);
        if (aheadLeft_ > 0) {
          --aheadLeft_;
          ++aheadBlock_;
        }
      }
      BlockHeader bh;
      DecodeBlockHeader(b, &bh);
      if (bh.prev != prev)
        problem("data chain", n, "data block " + std::to_string(n) + " links back to block " + std::to_string(bh.prev) +
                                     " instead of " + std::to_string(prev));
      if (bh.aux1 || bh.aux2) problem("block", n, "data block " + std::to_string(n) + " has nonzero index bytes");
      std::uint16_t liveHere = 0;
      // Trusted, a record of a sound block is taken as passing its own
      // check and the common record rules: the feed checks both, and when
      // one fails, the walk is done again without trust (see run()). While
      // the feed lags, the walk checks them itself, as without trust.
      const bool trusted = trust_ && !damaged && !feed_->behind();
      std::uint32_t* taken = feed_ ? feed_->records() : nullptr;
      const std::uint32_t tag = feed_ ? feed_->tag(trusted) : 0;
      for (std::size_t i = 0; i < slots_; ++i) {
        const std::uint8_t* slot = b + kBlockHeaderSize + i * slotBytes;
        const auto si = static_cast<std::uint32_t>(i);
        if (damaged) {
          // Only the records that pass their own check, whatever the status
          // byte says; the others are named already.
          if (IsZero(slot, slotBytes) || !RecordCheckHolds(slot, layout_.recordSize, h_.tableId, n, si)) continue;
        } else if (slot[0] == kSlotEmpty) {
          if (!IsZero(slot + 1, slotBytes - 1)) problem("record", n, "an empty slot holds stale bytes", si);
          continue;
        }
        if (slot[0] != kSlotLive) {
          problem("record", n, "slot status " + std::to_string(slot[0]) + " is neither empty nor live", si);
          continue;
        }
        ++liveHere;
        ++live;
        const std::uint8_t* r = slot + 1;
        if (!trusted && recordChecks_ && !RecordCheckHolds(slot, layout_.recordSize, h_.tableId, n, si))
          problem("record", n, "the record fails its own check: its bytes changed after it was written", si);
        const bool sound = trusted || rules_.looksSound(r);
        if (auto why = sound ? std::nullopt : CheckRecord(s_.fields, layout_, r)) {
          problem("record", n, *why, si);
          // Keys of a record with invalid values still go into the
          // fingerprints, as the indexes hold them.
        } else if (auto bad = checkValidity || !KeyFieldsPresent(r) ? CheckValidity(s_, layout_, r) : std::nullopt) {
          problem("validity", n, *bad, si);
        }
        for (auto f : autoIncs)
          if (FieldPresent(r, f)) maxAutoInc = std::max<std::int64_t>(maxAutoInc, static_cast<std::int32_t>(GetU32(r + layout_.offsets[f])));
        // With a feed, the fingerprints are its; only a primary key that is
        // not a number is encoded here, for the order.
        if (feed_) *taken++ = tag | si;
        for (std::size_t x = 0; x < (feed_ ? std::size_t{pk && !numberKey ? 1u : 0u} : indexes_.size()); ++x) {
          std::uint8_t* e = feed_ ? keyPair.data() + keyNow * pk : held[x].data() + heldCount * entryBytes(x);
          plans_[x].encode(r, e);
          if (!feed_) PutLocator(e + keyBytes_[x], n, static_cast<std::uint16_t>(i));
          if (x == 0 && pk && !numberKey) {
            if (previous && CompareBytes(previous, e, pk) >= 0)
              problem("order", n, "the record's primary key is not above the previous record's", si);
            previous = e;  // with a feed, the next key goes to the other half; else held until the block's end
            keyNow ^= 1;
          }
        }
        if (numberKey) {
          const std::int64_t now = numberKey->of(r);
          if (previousNumber && *previousNumber >= now)
            problem("order", n, "the record's primary key is not above the previous record's", si);
          previousNumber = now;
        }
        if (!feed_) ++heldCount;
      }
      const std::size_t used = kBlockHeaderSize + slots_ * slotBytes;
      // A damaged block is reported as such: its count and padding prove nothing.
      if (!damaged) {
        if (!IsZero(b + used, bs_ - kChecksumSize - used)) problem("block", n, "the bytes after the last slot are not zero");
        if (bh.count != liveHere)
          problem("data chain", n, "data block says it holds " + std::to_string(bh.count) + " records, it holds " +
                                       std::to_string(liveHere));
        else if (liveHere == 0)
          problem("data chain", n, "data block holds no record");
      }
      if (feed_) {
        feed_->took(taken);
        feed_->endBlock();
      }
      if (heldCount > 0) {
        for (std::size_t x = 0; x < held.size(); ++x) {
          Fingerprint sum = fingerprints_[x];  // in a local, as in the feed
          for (std::size_t k = 0; k < heldCount; ++k) sum.add(held[x].data() + k * entryBytes(x), entryBytes(x));
          fingerprints_[x] = sum;
        }
        if (pk && !numberKey) previous = static_cast<const std::uint8_t*>(std::memcpy(previousKey.data(), previous, pk));
        heldCount = 0;
      }
      prev = n;
      n = bh.next;
    }
    if (n == 0 && visited < h_.dataBlocks && !cutShort_)
      problem("data chain", prev ? std::optional<std::uint32_t>(prev) : std::nullopt,
              "the data chain ends after " + std::to_string(visited) + " of its " + std::to_string(h_.dataBlocks) + " blocks");
    if (n == 0 && prev != h_.lastData)
      problem("data chain", prev, "the data chain ends at block " + std::to_string(prev) + ", the header says " +
                                      std::to_string(h_.lastData));
    dataChainComplete_ = n == 0 && visited == h_.dataBlocks;
    if (dataChainComplete_ && live != h_.recordCount)
      problem("data chain", {}, "the data blocks hold " + std::to_string(live) + " records, the header says " +
                                    std::to_string(h_.recordCount));
    if (autoIncs.empty() ? h_.nextAutoInc != 1 : h_.nextAutoInc <= maxAutoInc)
      problem("autoinc", {}, "the next autoincrement value " + std::to_string(h_.nextAutoInc) +
                                 (autoIncs.empty() ? " is not 1 in a table without an autoincrement field"
                                                   : " is not above the largest value in use, " + std::to_string(maxAutoInc)));
    // In a file cut short the gauge stays where the walk had to stop.
    if (!cutShort_) progress.finish();
  }

  void checkFree() {
    std::uint32_t n = h_.firstFree, prev = 0, visited = 0;
    while (n != 0 && visited < h_.freeBlocks) {
      const std::uint8_t* b = block(n, BlockKind::kFree, "free");
      if (!b || !claim(n, kOwnedFree, "free")) {
        problem("free chain", n, "the free chain cannot be followed beyond block " + std::to_string(n));
        return;
      }
      ++visited;
      BlockHeader bh;
      DecodeBlockHeader(b, &bh);
      if (bh.prev != prev || bh.count || bh.aux1 || bh.aux2 || !IsZero(b + kBlockHeaderSize, bs_ - kBlockOverhead))
        problem("free chain", n, "free block " + std::to_string(n) + " has a wrong link, count or nonzero payload");
      prev = n;
      n = bh.next;
    }
    if (n != 0 || visited != h_.freeBlocks)
      problem("free chain", {}, "the free chain does not hold exactly its " + std::to_string(h_.freeBlocks) + " blocks");
  }

  void checkIndexes() {
    std::uint64_t total = 0;
    for (const IndexTree& t : h_.trees) total += t.blocks;
    PhaseProgress progress(nex::kPhaseIndexes, total);
    for (std::size_t x = 0; x < indexes_.size(); ++x)
      if (const auto walked = walkIndex(x, progress)) compareIndex(x, *walked);
    if (!cutShort_) progress.finish();
  }

  // The index's (key, locator) pairs against the records'.
  void compareIndex(std::size_t x, const Fingerprint& walked) {
    if (dataChainComplete_ && !(walked == fingerprints_[x])) locateMismatch(x);
  }

  // Walks index x level by level; the fingerprint of its leaf entries when
  // the walk reached the end and the counts agree, so that the entries can
  // be compared with the records.
  std::optional<Fingerprint> walkIndex(std::size_t x, PhaseProgress& progress) {
    const IndexTree& t = h_.trees[x];
    const std::string name = indexName(x);
    if (t.height == 0) return std::nullopt;  // the header already ties an empty index to an empty table
    const std::size_t kb = keyBytes_[x];
    const std::size_t leafBytes = LeafEntryBytes(kb), innerBytes = InteriorEntryBytes(kb);
    const std::size_t payload = PayloadBytes(bs_);
    const auto owner = static_cast<std::uint8_t>(kOwnedIndex0 + x);
    const bool unique = indexes_[x].unique;
    std::uint64_t blocks = 0, entries = 0;
    Fingerprint fingerprint;
    std::uint32_t levelStart = t.root;
    bool intact = true;
    std::vector<std::uint8_t> last;
    for (int level = t.height - 1; level >= 0 && intact; --level) {
      const bool leaf = level == 0;
      const std::size_t eb = leaf ? leafBytes : innerBytes;
      std::uint32_t n = levelStart, prev = 0, expectedChild = 0, nextLevelStart = 0;
      bool firstEntry = true;
      last.clear();
      if (leaf && levelStart != t.firstLeaf)
        problem("index", levelStart, "the first leaf is block " + std::to_string(levelStart) + ", the header says " +
                                         std::to_string(t.firstLeaf), {}, name);
      while (n != 0) {
        const std::uint8_t* b = block(n, leaf ? BlockKind::kLeaf : BlockKind::kInterior, leaf ? "index leaf" : "index", name);
        if (!b || !claim(n, owner, "index")) {
          problem("index", n, "the index cannot be followed beyond block " + std::to_string(n), {}, name);
          intact = false;
          break;
        }
        ++blocks;
        progress.advance();
        if (steps_) steps_->fetch_add(1, std::memory_order_relaxed);
        BlockHeader bh;
        DecodeBlockHeader(b, &bh);
        if (bh.aux1 != x || bh.aux2 != level)
          problem("index", n, "block says it is index " + std::to_string(bh.aux1) + " level " + std::to_string(bh.aux2) +
                                  ", it stands at level " + std::to_string(level), {}, name);
        if (bh.prev != prev) problem("index", n, "block links back to " + std::to_string(bh.prev) + " instead of " + std::to_string(prev), {}, name);
        if (bh.count == 0 || bh.count * eb > payload) {
          problem("index", n, "entry count " + std::to_string(bh.count) + " is impossible", {}, name);
          intact = false;
          break;
        }
        if (!leaf && level == t.height - 1 && bh.count < 2)
          problem("index", n, "the root holds a single entry", {}, name);
        const std::uint8_t* e = b + kBlockHeaderSize;
        if (!IsZero(e + bh.count * eb, payload - bh.count * eb)) problem("index", n, "the bytes after the last entry are not zero", {}, name);
        // The entry before, in this block or (copied) the last of the block before.
        const std::uint8_t* before = last.empty() ? nullptr : last.data();
        for (std::uint16_t j = 0; j < bh.count; ++j, e += eb) {
          if (before) {
            const std::size_t at = FirstDifference(before, e, leafBytes);
            if (at == leafBytes || before[at] > e[at]) problem("index", n, "entries are out of order", j, name);
            else if (leaf && unique && at >= kb && KeyComplete(x, e))
              problem("index", n, "two records share the key of this unique index", j, name);
          }
          before = e;
          if (leaf) {
            fingerprint.add(e, leafBytes);
            ++entries;
            continue;
          }
          const std::uint32_t child = GetU32(e + leafBytes);
          if (firstEntry) nextLevelStart = child;
          else if (child != expectedChild)
            problem("index", n, "child " + std::to_string(child) + " is not the next node of the level below (" +
                                    std::to_string(expectedChild) + ")", j, name);
          firstEntry = false;
          const std::uint8_t* c = ChildBlock(child);
          if (!c) continue;
          BlockHeader ch;
          DecodeBlockHeader(c, &ch);
          if (std::memcmp(e, c + kBlockHeaderSize, leafBytes) != 0)
            problem("index", n, "the separator differs from the first entry of child " + std::to_string(child), j, name);
          expectedChild = ch.next;
        }
        last.assign(before, before + leafBytes);  // count > 0: before is this block's last entry
        prev = n;
        n = bh.next;
        if (blocks > t.blocks) {
          problem("index", n, "the index has more blocks than its " + std::to_string(t.blocks), {}, name);
          intact = false;
          break;
        }
      }
      if (!leaf && expectedChild != 0 && intact)
        problem("index", prev, "the level below goes on past the last child", {}, name);
      levelStart = nextLevelStart;
    }
    if (!intact) return std::nullopt;
    if (blocks != t.blocks)
      problem("index", {}, "the index has " + std::to_string(blocks) + " blocks, the header says " + std::to_string(t.blocks), {}, name);
    if (entries != h_.recordCount)
      problem("index", {}, "the index has " + std::to_string(entries) + " entries, the table " + std::to_string(h_.recordCount) + " records", {}, name);
    return fingerprint;
  }

  // A child read while checking its parent (valid until the next child is
  // read); its own problems are reported when its level is walked. The
  // children have a window of their own, so the walk of the level above
  // keeps its place in the file.
  const std::uint8_t* ChildBlock(std::uint32_t n) {
    if (n < 2 * h_.headerBlocks || n >= h_.blockCount || n >= fileBlocks_) return nullptr;
    const std::uint8_t* b = windowed(n, childWindow_);
    return b && ChecksumHolds(b, bs_) ? b : nullptr;
  }

  bool KeyComplete(std::size_t x, const std::uint8_t* key) const {
    std::size_t at = 0;
    for (auto f : indexes_[x].fields) {
      if (key[at] != 1) return false;
      at += 1u + KeyWidth(s_.fields[f]);
    }
    return true;
  }

  // The fingerprints disagree: find which records and entries differ. One
  // pass over each side sums its entries in buckets of the hash space; only
  // the entries of the buckets that disagree are then matched up, in slices
  // of about `perSlice` entries so memory stays bounded (each slice takes a
  // pass over the records and one over the entries). A few damaged entries
  // make one slice whatever the table's size.
  void locateMismatch(std::size_t x) {
    const std::string name = indexName(x);
    const std::size_t kb = keyBytes_[x], eb = LeafEntryBytes(kb);
    // A slice's map and its records' entries (held for the matching) take
    // about 56 + eb bytes an entry, about kSliceBytes in all.
    constexpr std::uint64_t kSliceBytes = std::uint64_t{40} << 20;
    const std::uint64_t perSlice = std::clamp<std::uint64_t>(kSliceBytes / (56 + eb), 1, std::uint64_t{1} << 20);
    constexpr std::size_t kMaxReported = 1000;
    // 2^14 buckets: their sums stay in the cache (with 2^16, each entry's
    // sum missed it), and a few damaged entries still mark few of them.
    constexpr int kBucketBits = 14;
    constexpr std::uint64_t kPartMask = (std::uint64_t{1} << 32) - 1;  // bits below the bucket's, for parts of one
    std::vector<std::uint8_t> entry(eb);
    auto recordHash = [&](std::uint32_t blockNo, std::uint16_t slot, const std::uint8_t* r) {
      plans_[x].encode(r, entry.data());
      PutLocator(entry.data() + kb, blockNo, slot);
      return XXH3_64bits(entry.data(), eb);
    };
    auto bucketOf = [](std::uint64_t h) { return static_cast<std::size_t>(h >> (64 - kBucketBits)); };
    std::vector<Fingerprint> onRecords(std::size_t{1} << kBucketBits), onEntries(onRecords.size());
    ForEachRecord([&](std::uint32_t blockNo, std::uint16_t slot, const std::uint8_t* r) {
      const std::uint64_t h = recordHash(blockNo, slot, r);
      onRecords[bucketOf(h)].addHash(h);
    });
    ForEachLeafEntry(x, [&](const std::uint8_t* e) {
      const std::uint64_t h = XXH3_64bits(e, eb);
      onEntries[bucketOf(h)].addHash(h);
    });
    // The buckets that disagree, in order, gathered into slices; a bucket
    // larger than a slice is split by the hash's lower bits.
    constexpr std::uint32_t kClean = ~std::uint32_t{0};
    std::vector<std::uint32_t> firstSlice(onRecords.size(), kClean), parts(onRecords.size(), 1);
    std::uint32_t slices = 0;
    std::uint64_t filling = perSlice;  // entries in the last slice
    for (std::size_t b = 0; b < onRecords.size(); ++b) {
      if (onRecords[b] == onEntries[b]) continue;
      const std::uint64_t n = std::max<std::uint64_t>(1, std::max(onRecords[b].count, onEntries[b].count));
      if (filling + n > perSlice) {
        parts[b] = static_cast<std::uint32_t>((n + perSlice - 1) / perSlice);
        firstSlice[b] = slices;
        slices += parts[b];
        filling = parts[b] > 1 ? perSlice : n;
      } else {
        firstSlice[b] = slices - 1;
        filling += n;
      }
    }
    auto sliceOf = [&](std::uint64_t h) -> std::uint32_t {
      const std::size_t b = bucketOf(h);
      return firstSlice[b] == kClean ? kClean : firstSlice[b] + static_cast<std::uint32_t>((h & kPartMask) % parts[b]);
    };
    // Entries that name no record with their key, and records no entry
    // names, each as (key, locator). They are matched up at the end: an
    // entry and a record at the same place are one finding, a value changed
    // on one side, reported with both values.
    std::vector<std::vector<std::uint8_t>> strays, missing;
    std::vector<std::uint8_t> held;  // the slice's records' entries, in record order, each after its hash
    held.reserve(std::min<std::uint64_t>(perSlice, h_.recordCount) * (8 + eb));  // pages are taken as they are written
    for (std::uint32_t slice = 0; slice < slices && strays.size() + missing.size() < kMaxReported; ++slice) {
      std::unordered_map<std::uint64_t, std::int64_t> balance;
      auto inSlice = [&](std::uint64_t h) { return sliceOf(h) == slice; };
      held.clear();
      // Past twice its share (hashes bunched by chance or by design), a
      // slice holds no more and its records are read again at the end.
      bool heldAll = true;
      ForEachRecord([&](std::uint32_t blockNo, std::uint16_t slot, const std::uint8_t* r) {
        const std::uint64_t h = recordHash(blockNo, slot, r);
        if (!inSlice(h)) return;
        ++balance[h];
        const std::size_t at = held.size();
        heldAll = heldAll && at < 2 * perSlice * (8 + eb);
        if (!heldAll) return;
        held.resize(at + 8 + eb);
        std::memcpy(held.data() + at, &h, 8);
        std::memcpy(held.data() + at + 8, entry.data(), eb);
      });
      ForEachLeafEntry(x, [&](const std::uint8_t* e) {
        const std::uint64_t h = XXH3_64bits(e, eb);
        if (inSlice(h) && --balance[h] < 0 && strays.size() < kMaxReported) strays.emplace_back(e, e + eb);
      });
      // The records the entries left over, in record order.
      auto leftOver = [&](std::uint64_t h, const std::uint8_t* e) {
        auto it = balance.find(h);
        if (it == balance.end() || it->second <= 0 || missing.size() >= kMaxReported) return;
        --it->second;
        missing.emplace_back(e, e + eb);
      };
      if (heldAll) {
        for (std::size_t at = 0; at < held.size(); at += 8 + eb) {
          std::uint64_t h;
          std::memcpy(&h, held.data() + at, 8);
          leftOver(h, held.data() + at + 8);
        }
      } else {
        ForEachRecord([&](std::uint32_t blockNo, std::uint16_t slot, const std::uint8_t* r) {
          const std::uint64_t h = recordHash(blockNo, slot, r);
          if (inSlice(h)) leftOver(h, entry.data());
        });
      }
    }
    const auto sameLocator = [&](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
      return std::memcmp(a.data() + kb, b.data() + kb, kLocatorBytes) == 0;
    };
    std::size_t reported = 0;
    for (const std::vector<std::uint8_t>& m : missing) {
      const std::uint32_t blockNo = LocatorBlock(m.data() + kb);
      const std::uint16_t slot = LocatorSlot(m.data() + kb);
      ++reported;
      auto stray = std::find_if(strays.begin(), strays.end(), [&](const auto& e) { return sameLocator(e, m); });
      const std::uint8_t* holder = indexes_[x].unique && KeyComplete(x, m.data()) ? FindKey(x, m.data()) : nullptr;
      if (stray != strays.end()) {
        problem("index", blockNo, "the record holds " + DescribeKey(s_, indexes_[x], m.data()) +
                                      ", the index entry that names it says " + DescribeKey(s_, indexes_[x], stray->data()) +
                                      ": a value was changed in the record or in the index" +
                                      (holder ? "; two records now share the key of this unique index, the other at "
                                                "block " + std::to_string(LocatorBlock(holder + kb)) + " slot " +
                                                    std::to_string(LocatorSlot(holder + kb))
                                              : std::string()),
                slot, name);
        strays.erase(stray);
        continue;
      }
      if (holder)
        problem("index", blockNo, "the record is missing from the index: two records share the key of this unique index, "
                                  "the other at block " + std::to_string(LocatorBlock(holder + kb)) + " slot " +
                                  std::to_string(LocatorSlot(holder + kb)), slot, name);
      else
        problem("index", blockNo, "the record is missing from the index", slot, name);
    }
    for (const std::vector<std::uint8_t>& e : strays) {
      ++reported;
      const std::uint32_t blockNo = LocatorBlock(e.data() + kb);
      const std::uint16_t slot = LocatorSlot(e.data() + kb);
      problem("index", blockNo,
              (NamesDamagedRecord(blockNo, slot) ? "the index entry names a record that fails its own check (it says "
                                                 : "an index entry names no record with its key (it says ") +
                  DescribeKey(s_, indexes_[x], e.data()) + ")",
              slot, name);
    }
    if (reported == 0) problem("index", {}, "the index and the records disagree", {}, name);
  }

  // Whether slot `slot` of block n is a record of a data block that fails
  // its checksum, and the record fails its own check too.
  bool NamesDamagedRecord(std::uint32_t n, std::uint16_t slot) const {
    if (!recordChecks_ || slot >= slots_ || n < 2 * h_.headerBlocks || n >= h_.blockCount || n >= fileBlocks_ ||
        owner_[n] != kOwnedData)
      return false;
    const std::uint8_t* b = read(n, recordBuffer_);
    return !ChecksumHolds(b, bs_) &&
           !RecordCheckHolds(b + kBlockHeaderSize + slot * slotBytes_, layout_.recordSize, h_.tableId, n, slot);
  }

  // The first leaf entry with this key, found through the tree (whose blocks
  // have been checked by now); nullptr when there is none.
  const std::uint8_t* FindKey(std::size_t x, const std::uint8_t* key) {
    const IndexTree& t = h_.trees[x];
    const std::size_t kb = keyBytes_[x], leafBytes = LeafEntryBytes(kb), innerBytes = InteriorEntryBytes(kb);
    std::uint32_t n = t.root;
    for (std::uint16_t level = t.height; level > 1; --level) {
      const std::uint8_t* b = ChildBlock(n);
      if (!b) return nullptr;
      const std::uint16_t count = GetU16(b + 6);
      if (count == 0 || count * innerBytes > PayloadBytes(bs_)) return nullptr;
      std::size_t child = 0;
      for (std::size_t j = 1; j < count; ++j)
        if (std::memcmp(b + kBlockHeaderSize + j * innerBytes, key, kb) < 0) child = j;
      n = GetU32(b + kBlockHeaderSize + child * innerBytes + leafBytes);
    }
    for (std::uint64_t hops = 0; n != 0 && hops < 2; ++hops) {
      const std::uint8_t* b = ChildBlock(n);
      if (!b) return nullptr;
      const std::uint16_t count = GetU16(b + 6);
      if (count * leafBytes > PayloadBytes(bs_)) return nullptr;
      for (std::size_t j = 0; j < count; ++j) {
        const std::uint8_t* e = b + kBlockHeaderSize + j * leafBytes;
        const int c = std::memcmp(e, key, kb);
        if (c == 0) return e;
        if (c > 0) return nullptr;
      }
      n = GetU32(b + 20);
    }
    return nullptr;
  }

  // Block n read again when it fails its checksum but its frame is still
  // that of this table's data block n (with record checks only); nullptr
  // otherwise.
  const std::uint8_t* damagedButFramed(std::uint32_t n) {
    if (!recordChecks_ || n < 2 * h_.headerBlocks || n >= h_.blockCount || n >= fileBlocks_) return nullptr;
    const std::uint8_t* b = read(n, blockBuffer_);
    BlockHeader bh;
    if (ChecksumHolds(b, bs_) || !DecodeBlockHeader(b, &bh) || bh.kind != BlockKind::kData || bh.number != n ||
        bh.tableId != h_.tableId || bh.sizeShift != BlockSizeShift(static_cast<std::uint32_t>(bs_)))
      return nullptr;
    return b;
  }

  // A data block of the chain that fails its checksum: each record's own
  // check tells which records are damaged and which a rebuild keeps.
  void nameDamagedRecords(std::uint32_t n) {
    if (!recordChecks_ || n < 2 * h_.headerBlocks || n >= h_.blockCount || n >= fileBlocks_) return;
    if (owner_[n] != kUnowned) return;  // reached again: a loop, which claim() reports
    const std::uint8_t* b = read(n, blockBuffer_);
    if (ChecksumHolds(b, bs_)) return;  // refused for its frame, not for its bytes
    // Only a block that is this table's data block n by its frame, or by a
    // record that proves itself there, has records to name.
    BlockHeader bh;
    bool data = DecodeBlockHeader(b, &bh) && bh.kind == BlockKind::kData && bh.number == n && bh.tableId == h_.tableId;
    for (std::size_t i = 0; !data && i < slots_; ++i) {
      const std::uint8_t* slot = b + kBlockHeaderSize + i * slotBytes_;
      data = !IsZero(slot, slotBytes_) &&
             RecordCheckHolds(slot, layout_.recordSize, h_.tableId, n, static_cast<std::uint32_t>(i));
    }
    if (!data) return;
    std::size_t intact = 0, damaged = 0;
    for (std::size_t i = 0; i < slots_; ++i) {
      const std::uint8_t* slot = b + kBlockHeaderSize + i * slotBytes_;
      if (IsZero(slot, slotBytes_)) continue;
      if (RecordCheckHolds(slot, layout_.recordSize, h_.tableId, n, static_cast<std::uint32_t>(i))) {
        ++intact;
      } else {
        ++damaged;
        problem("record", n, "the record fails its own check: it is damaged", static_cast<std::uint32_t>(i));
      }
    }
    problem("block", n, "data block " + std::to_string(n) + ": " + std::to_string(intact) +
                            (intact == 1 ? " record passes its own check" : " records pass their own checks") +
                            " (a rebuild keeps them), " + std::to_string(damaged) + " fail");
  }

  template <class Fn>
  void ForEachRecord(Fn&& fn) const {
    const std::size_t slotBytes = slotBytes_;
    for (std::uint32_t n = h_.firstData, visited = 0; n != 0 && n < fileBlocks_ && visited < h_.dataBlocks; ++visited) {
      const std::uint8_t* b = read(n, recordBuffer_);
      // The records checkData took: in a block that fails its checksum, only
      // those that pass their own check.
      const bool damaged = !ChecksumHolds(b, bs_);
      for (std::size_t i = 0; i < slots_; ++i) {
        const std::uint8_t* slot = b + kBlockHeaderSize + i * slotBytes;
        const bool taken = damaged ? recordChecks_ && !IsZero(slot, slotBytes) &&
                                         RecordCheckHolds(slot, layout_.recordSize, h_.tableId, n, static_cast<std::uint32_t>(i))
                                   : slot[0] == kSlotLive;
        if (taken) fn(n, static_cast<std::uint16_t>(i), slot + 1);
      }
      n = GetU32(b + 20);
    }
  }

  template <class Fn>
  void ForEachLeafEntry(std::size_t x, Fn&& fn) const {
    const std::size_t eb = LeafEntryBytes(keyBytes_[x]);
    const std::uint64_t limit = h_.trees[x].blocks;
    std::uint64_t hops = 0;
    for (std::uint32_t n = h_.trees[x].firstLeaf; n != 0 && n < fileBlocks_ && hops <= limit; ++hops) {
      const std::uint8_t* b = read(n, leafBuffer_);
      const std::uint16_t count = GetU16(b + 6);
      if (count * eb > PayloadBytes(bs_)) return;
      for (std::uint16_t j = 0; j < count; ++j) fn(b + kBlockHeaderSize + j * eb);
      n = GetU32(b + 20);
    }
  }

  // Blocks no chain or index reached, reported as runs of neighbours.
  void checkOrphans() {
    const std::uint32_t last = static_cast<std::uint32_t>(std::min<std::uint64_t>(h_.blockCount, fileBlocks_));
    std::uint32_t runStart = 0, runLength = 0, runBad = 0;
    auto flush = [&] {
      if (runLength == 0) return;
      std::string what = runLength == 1 ? "block " + std::to_string(runStart) + " is"
                                        : "blocks " + std::to_string(runStart) + " to " +
                                              std::to_string(runStart + runLength - 1) + " (" +
                                              std::to_string(runLength) + " blocks) are";
      what += " in no chain and no index";
      if (runBad) what += "; " + std::to_string(runBad) + " of them fail their checksum";
      problem("orphan", runStart, what);
      runLength = runBad = 0;
    };
    for (std::uint32_t n = 2 * h_.headerBlocks; n < last; ++n) {
      if (owner_[n] != kUnowned) {
        flush();
        continue;
      }
      if (runLength == 0) runStart = n;
      ++runLength;
      const std::uint8_t* b = read(n, blockBuffer_);
      BlockHeader bh;
      if (!DecodeBlockHeader(b, &bh) || !ChecksumHolds(b, bs_)) ++runBad;
    }
    flush();
  }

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
  IndexLane(const InputFile& file, const TableHeader& h)
      : verifier_(file, h, scratch_), logs_(AllIndexes(h.structure).size()), fingerprints_(logs_.size()) {
    thread_ = std::make_unique<Beside>([this] {
      try {
        verifier_.walkIndexes(logs_, fingerprints_, steps_);
      } catch (...) {
        failed_ = std::current_exception();
      }
    });
  }
  IndexLane(const IndexLane&) = delete;
  IndexLane& operator=(const IndexLane&) = delete;

  // Waits for the walks to end (the user may cancel meanwhile).
  void join() {
    thread_->waitReporting();
    if (failed_) std::rethrow_exception(failed_);
  }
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

bool Verifier::run(bool beside) {
  checkFileLength();
  std::unique_ptr<IndexLane> lane;
  std::unique_ptr<RecordFeed> feed;
  if (beside) {
    try {
      lane = std::make_unique<IndexLane>(file_, h_);
      feed = std::make_unique<RecordFeed>(s_, layout_, indexes_, bs_, slotBytes_, slots_,
                                          std::min<std::uint64_t>(h_.dataBlocks, fileBlocks_), rules_, h_.tableId,
                                          recordChecks_);
    } catch (const std::system_error&) {
      lane.reset();  // no thread to be had (a limit on the user's processes)
    }
  }
  if (!feed) {
    // The same walks, one after the other, here.
    checkData();
    checkFree();
    checkIndexes();
    checkOrphans();
    return !cutShort_;
  }
  // The walk trusts the records of sound blocks, and the feed checks them
  // meanwhile. Where one fails, the walk's findings and claims are dropped
  // and it is done again here, checking everything itself: its findings are
  // then those of a walk alone, in the same order. Its progress was
  // reported the first time.
  const ProblemLog::Mark before = log_->mark();
  const bool wasCutShort = cutShort_;
  feed_ = feed.get();
  trust_ = true;
  checkData();
  trust_ = false;
  feed_ = nullptr;
  const std::vector<Fingerprint> fed = feed->finish();
  if (feed->unsound()) {
    log_->rollBack(before);
    cutShort_ = wasCutShort;
    for (std::uint8_t& o : owner_)
      if (o == kOwnedData) o = kUnowned;
    const QuietProgress quiet;
    checkData();
  } else {
    for (std::size_t x = 0; x < fed.size(); ++x) fingerprints_[x].add(fed[x]);
  }
  feed.reset();
  checkFree();
  std::uint64_t total = 0;
  for (const IndexTree& t : h_.trees) total += t.blocks;
  PhaseProgress progress(nex::kPhaseIndexes, total);
  lane->join();
  bool shared = false;
  for (std::size_t n = 0; n < owner_.size() && !shared; ++n)
    shared = owner_[n] != kUnowned && lane->owners()[n] != kUnowned && owner_[n] != lane->owners()[n];
  if (shared) {
    checkIndexes();
  } else {
    for (std::size_t n = 0; n < owner_.size(); ++n)
      if (owner_[n] == kUnowned) owner_[n] = lane->owners()[n];
    cutShort_ = cutShort_ || lane->cutShort();
    progress.advanceTo(lane->steps());
    for (std::size_t x = 0; x < indexes_.size(); ++x) {
      log_->append(lane->log(x));
      if (const auto& walked = lane->fingerprint(x)) compareIndex(x, *walked);
    }
    if (!cutShort_) progress.finish();
  }
  checkOrphans();
  return !cutShort_;
}

}  // namespace

bool CheckTableFile(const InputFile& file, const TableHeader& header, ProblemLog& log,
                    std::vector<std::uint8_t>* owners, bool beside) {
  Verifier verifier(file, header, log);
  const bool complete = verifier.run(beside);
  if (owners) *owners = verifier.takeOwners();
  return complete;
}

nex::Result VerifyTable(const char* tableName, const char* driverType, const char* errorTableName,
                        std::int32_t* errorLevel) {
  VerifyReport report;
  const nex::Result r = VerifyTableWith(tableName, driverType, errorTableName, &report);
  if (r == nex::kOk) *errorLevel = report.level;
  return r;
}

nex::Result VerifyTableWith(const char* tableName, const char* driverType, const char* errorTableName,
                            VerifyReport* report) {
  if (!tableName || !driverType || !errorTableName)
    return nex::Fail(nex::kInvalidParameter, "RvVerifyTable: a null argument");
  VerifyReport local;
  VerifyReport& out = report ? *report : local;
  out = VerifyReport{};
  const std::string path(tableName);
  // The findings are written once the check is done: one cancelled before
  // leaves those of the check before it.
  Operation operation({}, path + ": the check was cancelled; the findings of the check before it were kept");
  // Root checking a user's table works as that user (the folders and the
  // findings it makes are the user's, and a link leads only where the user
  // may go).
  std::optional<tambril::ActingAs> as;
  try {
    as.emplace(path);
  } catch (const Error& e) {
    return nex::Fail(nex::kAccessDenied, std::string("RvVerifyTable: ") + e.what());
  }
  if (std::string(driverType) != "TAMBRIL")
    return nex::Fail(nex::kInvalidParameter, std::string("RvVerifyTable: driver type \"") + driverType + "\" is not TAMBRIL");
  const std::string name(errorTableName);
  if (name.empty() || name.size() > 255 || name.find('/') != std::string::npos || name == "." || name == ".." ||
      name[0] == '.')
    return nex::Fail(nex::kInvalidParameter, "RvVerifyTable: \"" + name + "\" is not a plain file name");
  if (InRepairFolder(path) || InRepairFolder(tambril::ResolvedTable(path)))
    return nex::Fail(nex::kInvalidParameter, "RvVerifyTable: " + path +
                                                 ": lies inside a repair folder: it is a backup or side table of an "
                                                 "earlier run, kept as it is; copy it elsewhere to check it");
  // Held while the file is read: a writer waits for the check to end, and
  // the file opened is the one locked (not one a writer replaced meanwhile).
  std::unique_ptr<tambril::TableLock> lock;
  if (nex::Result r = LockToRead(path, "RvVerifyTable", lock)) return r;
  std::unique_ptr<InputFile> file;
  if (nex::Result r = OpenFile(path, "RvVerifyTable", file)) return r;
  ProblemLog log;
  std::int32_t level = 0;
  try {
    level = CheckTable(*file, log).level;
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::kCancelled) throw;
    return nex::Fail(nex::kCancelled, std::string("RvVerifyTable: ") + e.what());
  }
  file.reset();
  lock.reset();
  // The findings go to the table's repair folder; where the table's directory
  // cannot be written (read-only media, a share without write access), to
  // the per-user state folder, so a check never needs write access.
  // A symlinked table's findings go beside its target, with its runs.
  const std::string resolved = tambril::ResolvedTable(path);
  std::string folder = RepairFolderOf(resolved);
  bool inState = false;
  const mode_t mode = static_cast<mode_t>(repair::FolderMode(path));
  std::unique_ptr<tambril::Directory> opened;
  std::string foreign;
  // 0 when `dir` is a folder that can be written (made when missing, and
  // opened as `opened`, never through a symbolic link), else the errno that
  // says why not; EXDEV for a folder someone else made (`foreign` says whose).
  auto writable = [&](const std::string& dir) -> int {
    try {
      const tambril::Directory parent(DirectoryOf(dir));
      const std::string entry = BaseName(dir);
      for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st;
        if (::fstatat(parent.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (!S_ISDIR(st.st_mode)) return ENOTDIR;
          opened = std::make_unique<tambril::Directory>(parent, entry);
          foreign = repair::ForeignFolder(*opened, resolved);
          if (!foreign.empty()) return EXDEV;
          return ::faccessat(opened->fd(), ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
        }
        if (::mkdirat(parent.fd(), entry.c_str(), mode) == 0) {
          opened = std::make_unique<tambril::Directory>(parent, entry);
          return 0;
        }
        // Another process (a rebuild, a verify) made it meanwhile: look again.
        if (errno != EEXIST) return errno;
      }
      return EEXIST;
    } catch (const Error&) {
      return errno ? errno : EIO;
    }
  };
  if (const int why = writable(folder)) {
    if (why == EXDEV) return nex::Fail(nex::kAccessDenied, "RvVerifyTable: cannot write the error table: " + foreign);
    if (why != EACCES && why != EPERM && why != EROFS)
      return nex::Fail(why == ENOTDIR ? nex::kInvalidParameter : nex::kIoError,
                       "RvVerifyTable: cannot write the error table: " + folder +
                           (why == ENOTDIR ? std::string(" stands where the table's repair folder belongs, and is not a folder")
                                           : ": " + std::string(std::strerror(why))));
    const std::string state = repair::StateFolderFor(path);
    std::error_code ec;
    if (!state.empty()) std::filesystem::create_directories(std::filesystem::path(state).parent_path(), ec);
    const int stateWhy = state.empty() ? ENOENT : writable(state);
    if (stateWhy == EXDEV) return nex::Fail(nex::kAccessDenied, "RvVerifyTable: cannot write the error table: " + foreign);
    if (stateWhy != 0)
      return nex::Fail(nex::kAccessDenied, "RvVerifyTable: cannot write the error table: neither " + folder +
                                               " nor the per-user state folder" +
                                               (state.empty() ? std::string() : " " + state) + " can be written (" +
                                               std::strerror(why) + ")");
    folder = state;
    inState = true;
  }
  const std::string errorTable = folder + "/" + name;
  try {
    // Findings are no more readable than the table they are about.
    log.write(errorTable, opened.get(), resolved);
  } catch (const Error& e) {
    return nex::Fail(e.kind() == ErrorKind::kIo ? nex::kIoError : nex::kInvalidParameter,
                     std::string("RvVerifyTable: cannot write the error table: ") + e.what());
  }
  out.level = level;
  out.errorTable = errorTable;
  out.inStateFolder = inState;
  out.problemCount = log.count();
  for (const Problem& p : log.rows()) out.rows.push_back({p.kind, p.block, p.slot, p.index, p.message});
  if (log.count() > log.rows().size())
    out.rows.push_back({"summary", {}, {}, {}, std::to_string(log.count() - log.rows().size()) +
                                                   " further problems are not listed"});
  return nex::kOk;
}

}  // namespace ravlin
