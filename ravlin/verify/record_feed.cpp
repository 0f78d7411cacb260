// The records' thread of a check (record_feed.h): its batches of data
// blocks, and the fingerprints of the records in them.
#include "ravlin/verify/record_feed.h"

#include <algorithm>

#include "tambril/block.h"
#include "tambril/btree.h"

namespace ravlin::verify {

using namespace tambril;

RecordFeed::RecordFeed(const TableStructure& s, const RecordLayout& layout, const std::vector<Index>& indexes,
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

std::vector<Fingerprint> RecordFeed::finish() {
  handOver();
  stop();
  if (failed_) std::rethrow_exception(failed_);
  return fingerprints_;
}

void RecordFeed::handOver() {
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

void RecordFeed::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (worker_) worker_->wait();
}

void RecordFeed::work() {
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

}  // namespace ravlin::verify
