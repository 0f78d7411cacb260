#include "tambril/sorter.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace tambril {
namespace {

constexpr std::size_t kMinReadBuffer = std::size_t{64} << 10;
constexpr std::size_t kMaxReadBuffer = std::size_t{4} << 20;
constexpr std::size_t kSpillChunk = std::size_t{1} << 20;
constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
constexpr std::size_t kFirstChunkBytes = std::size_t{16} << 10;
// Per item while sorting a run: its place in the order (4 bytes) and its sort
// key (32).
constexpr std::size_t kSortOverhead = 36;
// Grouping gives up when the keys turn out to be many: more than this, or
// many early on (an index on names, on numbers).
constexpr std::size_t kMaxGroups = std::size_t{1} << 14;
// A bucket's first chunk holds this many items; each next one twice as many,
// up to kBucketChunkBytes.
constexpr std::size_t kFirstBucketItems = 16;
constexpr std::size_t kBucketChunkBytes = std::size_t{64} << 10;
constexpr std::size_t kArenaBytes = std::size_t{2} << 20;

}  // namespace

ExternalSorter::ExternalSorter(std::size_t itemBytes, std::size_t compareBytes, std::size_t budgetBytes,
                               std::string directory)
    : itemBytes_(itemBytes),
      compareBytes_(std::min(compareBytes, itemBytes)),
      budget_(std::max<std::size_t>(budgetBytes, std::size_t{1} << 16)),
      directory_(std::move(directory)) {
  capacity_ = std::max<std::size_t>(1, budget_ / (itemBytes_ + kSortOverhead));
  // One run's order is indexed with 32 bits.
  capacity_ = std::min<std::size_t>(capacity_, 0xFFFFFFFFu);
  perChunk_ = std::max<std::size_t>(1, std::min(capacity_, kChunkBytes / itemBytes_));
  grouping_ = compareBytes_ > 0;
  suffixBytes_ = itemBytes_ - compareBytes_;
  composed_.resize(itemBytes_);
  if (grouping_) groupSlots_.assign(2 * kMaxGroups, 0xFFFFFFFFu);
}

ExternalSorter::~ExternalSorter() = default;

void ExternalSorter::add(const std::uint8_t* data) {
  ++count_;
  if (grouping_ && addToGroup(data)) return;
  addItem(data);
}

void ExternalSorter::addItem(const std::uint8_t* data) {
  if (held_ >= capacity_) spill();
  if (held_ < perChunk_ && held_ >= firstChunkItems_) {
    // The first chunk starts small and doubles, so a small table's sort does
    // not cost a whole chunk; later chunks are whole from the start.
    const std::size_t items = std::min(perChunk_, std::max<std::size_t>(2 * firstChunkItems_, kFirstChunkBytes / itemBytes_ + 1));
    LargeArray<std::uint8_t> grown = MakeLargeArray<std::uint8_t>(items * itemBytes_);
    if (!chunks_.empty()) std::memcpy(grown.get(), chunks_[0].get(), held_ * itemBytes_);
    if (chunks_.empty()) chunks_.push_back(std::move(grown));
    else chunks_[0] = std::move(grown);
    firstChunkItems_ = items;
  } else if (held_ / perChunk_ >= chunks_.size()) {
    chunks_.push_back(MakeLargeArray<std::uint8_t>(perChunk_ * itemBytes_));
  }
  std::uint8_t* at = item(held_);
  std::memcpy(at, data, itemBytes_);
  if (inOrder_ && held_ > 0 && compareBytes_ > 0 && std::memcmp(item(held_ - 1), at, compareBytes_) > 0)
    inOrder_ = false;
  ++held_;
}

std::size_t ExternalSorter::chunkItems(std::size_t chunk) const {
  const std::size_t most = std::max<std::size_t>(kFirstBucketItems, kBucketChunkBytes / std::max<std::size_t>(1, suffixBytes_));
  return chunk >= 20 ? most : std::min(most, kFirstBucketItems << chunk);
}

// False (nothing kept) when the item's key would be one too many: grouping
// is over, and the item goes the general way.
bool ExternalSorter::addToGroup(const std::uint8_t* data) {
  const std::size_t cb = compareBytes_;
  const std::size_t mask = groupSlots_.size() - 1;
  std::size_t h = static_cast<std::size_t>(XXH3_64bits(data, cb)) & mask;
  std::uint32_t g;
  for (;;) {
    g = groupSlots_[h];
    if (g == 0xFFFFFFFFu) {
      const std::size_t groups = buckets_.size();
      if (groups == kMaxGroups || groups > 256 + groupedItems_ / 8) {
        leaveGrouping();
        return false;
      }
      if (groupedBytes_ + sizeof(Bucket) + cb > budget_) {
        spill();  // empties the table: the key's first place is free
        h = static_cast<std::size_t>(XXH3_64bits(data, cb)) & mask;
      }
      g = static_cast<std::uint32_t>(buckets_.size());
      groupSlots_[h] = g;
      groupKeys_.insert(groupKeys_.end(), data, data + cb);
      buckets_.emplace_back();
      groupedBytes_ += sizeof(Bucket) + cb;
      break;
    }
    if (std::memcmp(groupKeys_.data() + std::size_t{g} * cb, data, cb) == 0) break;
    h = (h + 1) & mask;
  }
  Bucket* b = &buckets_[g];
  if (suffixBytes_ > 0) {
    if (b->room == 0) {
      const std::size_t items = chunkItems(b->chunks.size());
      const std::size_t bytes = items * suffixBytes_;
      if (groupedBytes_ + bytes > budget_ && groupedItems_ > 0) {
        spill();  // empties every bucket; this key starts again
        return addToGroup(data);
      }
      b->chunks.push_back(carve(bytes));
      b->room = items;
      groupedBytes_ += bytes;
    }
    const std::size_t items = chunkItems(b->chunks.size() - 1);
    std::memcpy(b->chunks.back() + (items - b->room) * suffixBytes_, data + cb, suffixBytes_);
    --b->room;
  }
  ++b->items;
  ++groupedItems_;
  return true;
}

std::uint8_t* ExternalSorter::carve(std::size_t bytes) {
  // A small budget carves from smaller blocks, so what is left unused of
  // the last one stays small beside it.
  const std::size_t block = std::max(bytes, std::min(kArenaBytes, budget_ / 8));
  if (arena_.empty() || arenaUsed_ + bytes > block) {
    arena_.push_back(MakeLargeArray<std::uint8_t>(block));
    arenaUsed_ = 0;
  }
  std::uint8_t* p = arena_.back().get() + arenaUsed_;
  arenaUsed_ += bytes;
  return p;
}

void ExternalSorter::orderGroups() {
  const std::size_t cb = compareBytes_;
  groupOrder_.resize(buckets_.size());
  for (std::uint32_t g = 0; g < groupOrder_.size(); ++g) groupOrder_[g] = g;
  std::sort(groupOrder_.begin(), groupOrder_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::memcmp(groupKeys_.data() + std::size_t{a} * cb, groupKeys_.data() + std::size_t{b} * cb, cb) < 0;
  });
}

// Every grouped item, whole, in the order of groupOrder_ (orderGroups())
// and in input order within a key.
template <class Put>
void ExternalSorter::forEachGrouped(Put put) {
  const std::size_t cb = compareBytes_;
  std::vector<std::uint8_t> whole(itemBytes_);
  for (const std::uint32_t g : groupOrder_) {
    std::memcpy(whole.data(), groupKeys_.data() + std::size_t{g} * cb, cb);
    const Bucket& b = buckets_[g];
    std::uint64_t left = b.items;
    for (std::size_t c = 0; left > 0; ++c) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunkItems(c)));
      for (std::size_t i = 0; i < n; ++i) {
        if (suffixBytes_) std::memcpy(whole.data() + cb, b.chunks[c] + i * suffixBytes_, suffixBytes_);
        put(whole.data());
      }
      left -= n;
    }
  }
}

const std::uint8_t* ExternalSorter::nextGrouped() {
  while (readGroup_ < groupOrder_.size()) {
    const std::uint32_t g = groupOrder_[readGroup_];
    const Bucket& b = buckets_[g];
    if (readInGroup_ < b.items) {
      if (readInChunk_ == chunkItems(readChunk_)) {
        ++readChunk_;
        readInChunk_ = 0;
      }
      if (readInGroup_ == 0)
        std::memcpy(composed_.data(), groupKeys_.data() + std::size_t{g} * compareBytes_, compareBytes_);
      if (suffixBytes_)
        std::memcpy(composed_.data() + compareBytes_, b.chunks[readChunk_] + readInChunk_ * suffixBytes_,
                    suffixBytes_);
      ++readInChunk_;
      ++readInGroup_;
      return composed_.data();
    }
    ++readGroup_;
    readInGroup_ = 0;
    readChunk_ = readInChunk_ = 0;
  }
  return nullptr;
}

std::size_t ExternalSorter::take(std::uint8_t* out, std::size_t most) {
  std::size_t n = 0;
  if (!runs_.empty() || !grouping_) {
    for (const std::uint8_t* p; n < most && (p = next()) != nullptr; ++n, out += itemBytes_)
      std::memcpy(out, p, itemBytes_);
    return n;
  }
  // A bucket's chunk at a time: its items differ only in what follows the key.
  const std::size_t cb = compareBytes_, sb = suffixBytes_;
  while (n < most && readGroup_ < groupOrder_.size()) {
    const std::uint32_t g = groupOrder_[readGroup_];
    const Bucket& b = buckets_[g];
    if (readInGroup_ == b.items) {
      ++readGroup_;
      readInGroup_ = 0;
      readChunk_ = readInChunk_ = 0;
      continue;
    }
    if (readInChunk_ == chunkItems(readChunk_)) {
      ++readChunk_;
      readInChunk_ = 0;
    }
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(
        {chunkItems(readChunk_) - readInChunk_, b.items - readInGroup_, most - n}));
    const std::uint8_t* key = groupKeys_.data() + std::size_t{g} * cb;
    const std::uint8_t* suffix = sb ? b.chunks[readChunk_] + readInChunk_ * sb : nullptr;
    for (std::size_t i = 0; i < k; ++i, out += itemBytes_) {
      std::memcpy(out, key, cb);
      if (sb) std::memcpy(out + cb, suffix + i * sb, sb);
    }
    readInChunk_ += k;
    readInGroup_ += k;
    n += k;
  }
  // next() sets the key only as a group starts.
  if (readGroup_ < groupOrder_.size() && readInGroup_ > 0)
    std::memcpy(composed_.data(), groupKeys_.data() + std::size_t{groupOrder_[readGroup_]} * cb, cb);
  return n;
}

void ExternalSorter::clearGroups() {
  groupKeys_.clear();
  buckets_.clear();
  std::fill(groupSlots_.begin(), groupSlots_.end(), 0xFFFFFFFFu);
  groupedItems_ = 0;
  groupedBytes_ = 0;
  groupOrder_.clear();
  arena_.clear();
  arenaUsed_ = 0;
}

// The keys are many: the grouped items go the general way, ahead of every
// later one. Equal keys keep their order within a bucket, and items of
// different keys never tie, so the sort stays stable.
void ExternalSorter::leaveGrouping() {
  grouping_ = false;
  orderGroups();
  forEachGrouped([&](const std::uint8_t* whole) { addItem(whole); });
  clearGroups();
  groupSlots_ = {};
  groupKeys_.shrink_to_fit();
}

void ExternalSorter::sortBuffer() {
  const std::size_t n = held_;
  sorted_ = n;
  order_.reset();
  if (inOrder_ || n < 2) return;  // no order: the items are read as they are
  const std::size_t cb = compareBytes_;
  // The first 24 compared bytes as three big-endian numbers, so most
  // comparisons need no memcmp; ties go by input order (stable).
  struct Key {
    std::uint64_t prefix[3];
    std::uint32_t at;
  };
  LargeArray<Key> keys = MakeLargeArray<Key>(n);
  const std::size_t prefixBytes = std::min<std::size_t>(24, cb);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = item(i);
    Key& k = keys[i];
    k.prefix[0] = k.prefix[1] = k.prefix[2] = 0;
    for (std::size_t b = 0; b < prefixBytes; ++b) k.prefix[b / 8] |= static_cast<std::uint64_t>(p[b]) << (56 - 8 * (b % 8));
    k.at = static_cast<std::uint32_t>(i);
  }
  std::sort(keys.get(), keys.get() + n, [&](const Key& x, const Key& y) {
    for (int w = 0; w < 3; ++w)
      if (x.prefix[w] != y.prefix[w]) return x.prefix[w] < y.prefix[w];
    if (cb > prefixBytes) {
      const int c = std::memcmp(item(x.at) + prefixBytes, item(y.at) + prefixBytes, cb - prefixBytes);
      if (c != 0) return c < 0;
    }
    return x.at < y.at;
  });
  order_ = MakeLargeArray<std::uint32_t>(n);
  for (std::size_t i = 0; i < n; ++i) order_[i] = keys[i].at;
}

// Appends a run of `items` items, handed to `put` in order by `each`;
// `lowest` and `highest` hold the compared bytes of its first and last.
template <class Each>
void ExternalSorter::writeRun(std::uint64_t items, const std::uint8_t* lowest, const std::uint8_t* highest, Each each) {
  if (!scratch_) scratch_ = std::make_unique<ScratchFile>(directory_);
  Run run;
  run.first = scratch_->size();
  run.items = items;
  run.lowKey.assign(lowest, lowest + compareBytes_);
  run.highKey.assign(highest, highest + compareBytes_);
  std::vector<std::uint8_t> chunk(kSpillChunk + itemBytes_ + 1);
  std::vector<std::uint8_t> previous(itemBytes_);
  std::size_t used = 0;
  const std::size_t most = std::min<std::size_t>(itemBytes_, 255);
  bool first = true;
  each([&](const std::uint8_t* p) {
    std::size_t shared = 0;
    if (!first)
      while (shared < most && p[shared] == previous[shared]) ++shared;
    chunk[used] = static_cast<std::uint8_t>(shared);
    std::memcpy(chunk.data() + used + 1, p + shared, itemBytes_ - shared);
    used += 1 + itemBytes_ - shared;
    std::memcpy(previous.data() + shared, p + shared, itemBytes_ - shared);
    first = false;
    if (used >= kSpillChunk) {
      scratch_->append(chunk.data(), used);
      used = 0;
    }
  });
  if (used) scratch_->append(chunk.data(), used);
  run.bytes = scratch_->size() - run.first;
  runs_.push_back(std::move(run));
}

void ExternalSorter::spill() {
  if (grouping_) {
    if (groupedItems_ == 0) return;
    orderGroups();
    const std::uint8_t* keys = groupKeys_.data();
    writeRun(groupedItems_, keys + std::size_t{groupOrder_.front()} * compareBytes_,
             keys + std::size_t{groupOrder_.back()} * compareBytes_, [&](auto put) { forEachGrouped(put); });
    clearGroups();
    return;
  }
  if (held_ == 0) return;
  sortBuffer();
  const std::uint8_t* lowest = item(order_ ? order_[0] : 0);
  const std::uint8_t* highest = item(order_ ? order_[sorted_ - 1] : sorted_ - 1);
  writeRun(sorted_, lowest, highest, [&](auto put) {
    for (std::size_t i = 0; i < sorted_; ++i) {
      if (order_ && i + 16 < sorted_) __builtin_prefetch(item(order_[i + 16]));
      put(item(order_ ? order_[i] : i));
    }
  });
  held_ = 0;
  inOrder_ = true;
  order_.reset();
  sorted_ = 0;
}

void ExternalSorter::finish() {
  if (finished_) return;
  finished_ = true;
  if (runs_.empty()) {
    if (grouping_) orderGroups();
    else sortBuffer();
  } else {
    // With runs on disk the last run goes there too, so merging needs only
    // the read buffers.
    spill();
    chunks_.clear();
    std::size_t per = budget_ / runs_.size();
    per = std::clamp(per, kMinReadBuffer, kMaxReadBuffer);
    // Half for the decoded items, half for the stored bytes read ahead.
    const std::size_t items = std::max<std::size_t>(1, per / 2 / itemBytes_);
    for (Run& r : runs_) {
      r.buffer.resize(items * itemBytes_);
      r.raw.resize(std::max(per / 2, 2 * (itemBytes_ + 1)));
      r.last.resize(itemBytes_);
    }
    consecutive_ = true;
    for (std::size_t r = 1; r < runs_.size() && consecutive_; ++r)
      consecutive_ = compareBytes_ == 0 ||  // a spool: its runs follow each other as they came
                     std::memcmp(runs_[r - 1].highKey.data(), runs_[r].lowKey.data(), compareBytes_) <= 0;
  }
  rewind();
}

void ExternalSorter::rewind() {
  memoryAt_ = 0;
  readGroup_ = 0;
  readInGroup_ = 0;
  readChunk_ = readInChunk_ = 0;
  started_ = false;
  heap_.clear();
  for (Run& r : runs_) {
    r.read = 0;
    r.at = 0;
    r.held = 0;
    r.rawAt = r.rawHeld = 0;
    r.rawRead = 0;
  }
}

bool ExternalSorter::fill(Run& run) {
  if (run.at < run.held) return true;
  if (run.read >= run.items) return false;
  if (run.held) std::memcpy(run.last.data(), run.buffer.data() + (run.held - 1) * itemBytes_, itemBytes_);
  const std::size_t capacity = run.buffer.size() / itemBytes_;
  std::size_t n = 0;
  for (; n < capacity && run.read < run.items; ++n, ++run.read) {
    if (run.rawHeld - run.rawAt < itemBytes_ + 1 && run.rawRead < run.bytes) {
      // Keep what is left of the bytes read ahead and read on behind it.
      const std::size_t left = run.rawHeld - run.rawAt;
      std::memmove(run.raw.data(), run.raw.data() + run.rawAt, left);
      const std::size_t more =
          static_cast<std::size_t>(std::min<std::uint64_t>(run.raw.size() - left, run.bytes - run.rawRead));
      scratch_->read(run.first + run.rawRead, run.raw.data() + left, more);
      run.rawRead += more;
      run.rawAt = 0;
      run.rawHeld = left + more;
    }
    const std::uint8_t* stored = run.raw.data() + run.rawAt;
    const std::size_t shared = stored[0];
    std::uint8_t* out = run.buffer.data() + n * itemBytes_;
    std::memcpy(out, n ? out - itemBytes_ : run.last.data(), shared);
    std::memcpy(out + shared, stored + 1, itemBytes_ - shared);
    run.rawAt += 1 + itemBytes_ - shared;
  }
  run.at = 0;
  run.held = n;
  return true;
}

bool ExternalSorter::less(std::size_t a, std::size_t b) const {
  const Run& x = runs_[a];
  const Run& y = runs_[b];
  const int c = std::memcmp(x.buffer.data() + x.at * itemBytes_, y.buffer.data() + y.at * itemBytes_, compareBytes_);
  return c != 0 ? c < 0 : a < b;
}

const std::uint8_t* ExternalSorter::next() {
  if (runs_.empty()) {
    if (grouping_) return nextGrouped();
    if (memoryAt_ >= sorted_) return nullptr;
    const std::size_t i = memoryAt_++;
    if (!order_) return item(i);
    // Sorted items are read from all over memory: ask for the ones a little
    // ahead now, so they are in the cache when their turn comes.
    if (i + 16 < sorted_) __builtin_prefetch(item(order_[i + 16]));
    return item(order_[i]);
  }
  if (consecutive_) {
    // Equal items across a run boundary keep their input order: the earlier
    // run's come first.
    if (!started_) {
      started_ = true;
      current_ = 0;
    } else if (current_ < runs_.size()) {
      ++runs_[current_].at;
    }
    for (; current_ < runs_.size(); ++current_) {
      Run& run = runs_[current_];
      if (fill(run)) return run.buffer.data() + run.at * itemBytes_;
    }
    return nullptr;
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
    // Advance the run whose item was handed out last time. While its next
    // item still comes before every other run's (runs hold long stretches
    // of what the others do not, or of one key), it is handed out without
    // going through the heap.
    Run& run = runs_[current_];
    ++run.at;
    if (fill(run)) {
      if (heap_.empty() || less(current_, heap_.front())) return run.buffer.data() + run.at * itemBytes_;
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

}  // namespace tambril
