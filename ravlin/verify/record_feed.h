// The records' thread of a check: while the data walk goes on, the records
// it takes are encoded as each index's entries and summed into
// order-independent fingerprints, to be compared with the entries the
// indexes hold (verifier.h). Inside the verifier only.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "ravlin/verify/worker_pool.h"
#include "tambril/coding.h"
#include "tambril/large_memory.h"
#include "tambril/structure.h"
#include "tambril/value.h"

namespace ravlin::verify {

using tambril::EntryHash;
using tambril::Index;
using tambril::KeyEncoder;
using tambril::LargeArray;
using tambril::RecordLayout;
using tambril::RecordRules;
using tambril::TableStructure;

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
             const RecordRules& rules, std::uint64_t tableId, bool recordChecks);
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
  std::vector<Fingerprint> finish();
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

  void handOver();
  void stop();
  void work();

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

}  // namespace ravlin::verify
