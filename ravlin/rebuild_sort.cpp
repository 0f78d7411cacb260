/*
 * Sorts fixed-size items by their first compareBytes_ bytes within a memory budget. add collects
 * items in memory, and once the buffer is full, spill sorts it and appends it as a run to one
 * scratch file. finish either sorts the lone in-memory buffer or spills the rest and gives each
 * run a read buffer. next then hands items out in key order, straight from memory or by merging
 * the runs through a heap, with equal keys in the order they were added. rewind lets the same
 * sequence be read again.
 */
#include "ravlin/rebuild_sort.h"

#include <algorithm>
#include <cstring>

namespace ravlin::rebuild {
namespace {

constexpr std::size_t kMinReadBuffer = std::size_t{64} << 10;
constexpr std::size_t kMaxReadBuffer = std::size_t{4} << 20;
constexpr std::size_t kSpillChunk = std::size_t{1} << 20;
// Per item while sorting a run: the order (4 bytes) and the sort keys (16).
constexpr std::size_t kSortOverhead = 20;

}  // namespace

ExternalSorter::ExternalSorter(std::size_t itemBytes, std::size_t compareBytes, std::size_t budgetBytes,
                               std::string directory, bool presorted)
    : itemBytes_(itemBytes),
      compareBytes_(std::min(compareBytes, itemBytes)),
      budget_(std::max<std::size_t>(budgetBytes, std::size_t{1} << 16)),
      directory_(std::move(directory)),
      presorted_(presorted || compareBytes == 0) {
  // Items per in-memory run, counting each item's share of the sorting arrays: a 1 MiB budget with
  // 44-byte items gives 1048576 / 64 = 16384 items. There is at least one item, even when an item
  // is larger than the budget.
  capacity_ = std::max<std::size_t>(1, budget_ / (itemBytes_ + kSortOverhead));
  // One run's order is indexed with 32 bits.
  capacity_ = std::min<std::size_t>(capacity_, 0xFFFFFFFFu);
}

ExternalSorter::~ExternalSorter() = default;

void ExternalSorter::add(const std::uint8_t* item) {
  // The buffer is spilled only when another item arrives after it is full, so a sorter given at
  // most capacity_ items never touches the scratch file.
  if (buffer_.size() / itemBytes_ >= capacity_) spill();
  buffer_.insert(buffer_.end(), item, item + itemBytes_);
  ++count_;
}

void ExternalSorter::sortBuffer() {
  const std::size_t n = buffer_.size() / itemBytes_;
  order_.resize(n);
  for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::uint32_t>(i);
  if (presorted_ || n < 2) return;
  const std::uint8_t* base = buffer_.data();
  const std::size_t ib = itemBytes_;
  const std::size_t cb = compareBytes_;
  struct Key {
    std::uint64_t prefix;
    std::uint32_t at;
  };
  std::vector<Key> keys(n);
  const std::size_t prefixBytes = std::min<std::size_t>(8, cb);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t p = 0;
    for (std::size_t b = 0; b < prefixBytes; ++b) p = (p << 8) | base[i * ib + b];
    // The first key bytes, up to eight, packed big-endian and left-aligned, so that comparing
    // prefixes as integers matches memcmp. With three key bytes 01 02 03 the prefix is
    // 0x0102030000000000.
    keys[i] = {prefixBytes ? p << (8 * (8 - prefixBytes)) : 0, static_cast<std::uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    const int c = std::memcmp(base + x.at * ib + prefixBytes, base + y.at * ib + prefixBytes, cb - prefixBytes);
    // Equal keys keep their arrival order, so the sort is stable.
    return c != 0 ? c < 0 : x.at < y.at;
  });
  for (std::size_t i = 0; i < n; ++i) order_[i] = keys[i].at;
}

void ExternalSorter::spill() {
  if (buffer_.empty()) return;
  sortBuffer();
  if (!scratch_) scratch_ = std::make_unique<ScratchFile>(directory_);
  Run run;
  // A run is found by its byte offset in the one scratch file that every run shares.
  run.first = scratch_->size();
  run.items = order_.size();
  std::vector<std::uint8_t> chunk;
  // Room for one item past the flush size, because the chunk is flushed only after it reaches
  // kSpillChunk.
  chunk.reserve(kSpillChunk + itemBytes_);
  for (std::uint32_t i : order_) {
    chunk.insert(chunk.end(), buffer_.data() + static_cast<std::size_t>(i) * itemBytes_,
                 buffer_.data() + (static_cast<std::size_t>(i) + 1) * itemBytes_);
    if (chunk.size() >= kSpillChunk) {
      scratch_->append(chunk.data(), chunk.size());
      chunk.clear();
    }
  }
  if (!chunk.empty()) scratch_->append(chunk.data(), chunk.size());
  runs_.push_back(std::move(run));
  buffer_.clear();
  order_.clear();
}

void ExternalSorter::finish() {
  if (finished_) return;
  finished_ = true;
  if (runs_.empty()) {
    sortBuffer();
  } else {
    // With runs on disk the last run goes there too, so merging needs only
    // the read buffers.
    spill();
    buffer_.clear();
    buffer_.shrink_to_fit();
    order_.clear();
    order_.shrink_to_fit();
    // Each run's read buffer is the budget split among the runs, kept between 64 KiB and 4 MiB: 16
    // MiB over 100 runs gives 167772 bytes each.
    std::size_t per = budget_ / runs_.size();
    per = std::clamp(per, kMinReadBuffer, kMaxReadBuffer);
    const std::size_t items = std::max<std::size_t>(1, per / itemBytes_);
    for (Run& r : runs_) r.buffer.resize(items * itemBytes_);
  }
  rewind();
}

void ExternalSorter::rewind() {
  memoryAt_ = 0;
  started_ = false;
  heap_.clear();
  for (Run& r : runs_) {
    r.read = 0;
    r.at = 0;
    r.held = 0;
  }
}

bool ExternalSorter::fill(Run& run) {
  if (run.at < run.held) return true;
  // A run with nothing left returns false and is not put back in the heap.
  if (run.read >= run.items) return false;
  const std::size_t capacity = run.buffer.size() / itemBytes_;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, run.items - run.read));
  scratch_->read(run.first + run.read * itemBytes_, run.buffer.data(), n * itemBytes_);
  run.read += n;
  run.at = 0;
  run.held = n;
  return true;
}

bool ExternalSorter::less(std::size_t a, std::size_t b) const {
  const Run& x = runs_[a];
  const Run& y = runs_[b];
  const int c = std::memcmp(x.buffer.data() + x.at * itemBytes_, y.buffer.data() + y.at * itemBytes_, compareBytes_);
  // Equal keys favour the earlier run. Runs hold items in arrival order, so the merge stays stable
  // too.
  return c != 0 ? c < 0 : a < b;
}

const std::uint8_t* ExternalSorter::next() {
  if (runs_.empty()) {
    if (memoryAt_ >= order_.size()) return nullptr;
    return buffer_.data() + static_cast<std::size_t>(order_[memoryAt_++]) * itemBytes_;
  }
  // The heap keeps the run with the smallest current item on top; `greater`
  // turns std::push_heap's max-heap into a min-heap.
  auto greater = [this](std::size_t a, std::size_t b) { return less(b, a); };
  if (!started_) {
    started_ = true;
    for (std::size_t r = 0; r < runs_.size(); ++r)
      if (fill(runs_[r])) heap_.push_back(r);
    std::make_heap(heap_.begin(), heap_.end(), greater);
  } else {
    // Advance the run whose item was handed out last time.
    Run& run = runs_[current_];
    // The pointer handed out last time stays valid until here, where its run moves past it and may
    // refill its buffer over it.
    ++run.at;
    if (fill(run)) {
      heap_.push_back(current_);
      std::push_heap(heap_.begin(), heap_.end(), greater);
    }
  }
  if (heap_.empty()) return nullptr;
  std::pop_heap(heap_.begin(), heap_.end(), greater);
  current_ = heap_.back();
  heap_.pop_back();
  const Run& run = runs_[current_];
  return run.buffer.data() + run.at * itemBytes_;
}

}  // namespace ravlin::rebuild
