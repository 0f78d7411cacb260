// Sorting fixed-size items in bounded memory: items collect in memory up to a
// budget; beyond it each full buffer is sorted and spilled as a run to an
// unnamed scratch file in a given directory, and reading merges the runs (a
// k-way merge over a heap). Items are ordered by memcmp of their first
// `compareBytes` bytes; items that compare equal keep their input order (the
// sort is stable), so with compareBytes 0 the sorter is a spool that gives
// the items back as they came. Input that arrives in order is not sorted
// again. While the items hold few distinct keys (an index on a city, a
// state, a flag), each is kept in a bucket of its key without the key
// (grouping): no item is compared with another, and memory holds only what
// follows the keys.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tambril/file_io.h"
#include "tambril/large_memory.h"

namespace tambril {

class ExternalSorter {
 public:
  ExternalSorter(std::size_t itemBytes, std::size_t compareBytes, std::size_t budgetBytes, std::string directory);
  ~ExternalSorter();
  ExternalSorter(const ExternalSorter&) = delete;
  ExternalSorter& operator=(const ExternalSorter&) = delete;

  void add(const std::uint8_t* item);
  // Ends the input. The items can then be read in order, as often as wanted.
  void finish();
  void rewind();
  // The next item, or nullptr at the end; valid until the next call.
  const std::uint8_t* next();
  // Copies up to `most` next items into `out`, one after another; returns
  // how many (fewer only at the end).
  std::size_t take(std::uint8_t* out, std::size_t most);

  std::uint64_t count() const { return count_; }
  std::size_t itemBytes() const { return itemBytes_; }
  std::size_t spilledRuns() const { return runs_.size(); }

 private:
  // A run on disk stores each item as the number of leading bytes it shares
  // with the item before it (one byte, at most 255) and the rest of it: sorted
  // neighbours share most of their key (an index on few values, rising
  // numbers), so a run takes a fraction of the scratch file's bytes.
  struct Run {
    std::uint64_t first = 0;  // byte offset in the scratch file
    std::uint64_t bytes = 0;  // its length there
    std::uint64_t items = 0;
    std::vector<std::uint8_t> lowKey, highKey;  // the compared bytes of its first and last item
    // Reading state.
    std::uint64_t read = 0;  // items decoded into the buffer so far
    std::vector<std::uint8_t> buffer;
    std::size_t at = 0;      // next item in buffer
    std::size_t held = 0;    // items in buffer
    std::vector<std::uint8_t> raw;  // stored bytes read ahead
    std::size_t rawAt = 0, rawHeld = 0;
    std::uint64_t rawRead = 0;       // stored bytes read so far
    std::vector<std::uint8_t> last;  // the item decoded last
  };

  // A bucket of one key: what follows the key of each of its items, in
  // chunks that double in size up to a limit.
  struct Bucket {
    std::vector<std::uint8_t*> chunks;  // carved from arena_
    std::uint64_t items = 0;
    std::size_t room = 0;  // items the last chunk can still take
  };

  void addItem(const std::uint8_t* item);
  bool addToGroup(const std::uint8_t* item);
  std::size_t chunkItems(std::size_t chunk) const;
  std::uint8_t* carve(std::size_t bytes);
  void orderGroups();
  template <class Put>
  void forEachGrouped(Put put);
  const std::uint8_t* nextGrouped();
  void leaveGrouping();
  void clearGroups();
  template <class Each>
  void writeRun(std::uint64_t items, const std::uint8_t* lowest, const std::uint8_t* highest, Each each);
  void sortBuffer();
  void spill();
  bool fill(Run& run);
  bool less(std::size_t a, std::size_t b) const;
  std::uint8_t* item(std::size_t i) const {
    return chunks_[i / perChunk_].get() + (i % perChunk_) * itemBytes_;
  }

  std::size_t itemBytes_;
  std::size_t compareBytes_;
  std::size_t capacity_;  // items per in-memory run
  std::size_t budget_;
  std::string directory_;
  bool finished_ = false;
  std::uint64_t count_ = 0;

  // The in-memory run, in chunks so that growing it copies at most the first
  // chunk (while it doubles up to its full size).
  std::vector<LargeArray<std::uint8_t>> chunks_;
  std::size_t perChunk_ = 0;   // items per chunk
  std::size_t firstChunkItems_ = 0;  // room in chunks_[0], which grows up to perChunk_
  std::size_t held_ = 0;       // items in memory
  bool inOrder_ = true;        // the items in memory arrived in order
  LargeArray<std::uint32_t> order_;  // null: the items in memory are in order
  std::size_t sorted_ = 0;           // items the order covers
  std::size_t memoryAt_ = 0;  // reading position when no run was spilled

  // Grouping, while the keys are few (see the top of this file).
  bool grouping_ = false;
  std::size_t suffixBytes_ = 0;              // what a bucket keeps of an item
  std::vector<std::uint8_t> groupKeys_;      // compareBytes_ per group, as first seen
  std::vector<Bucket> buckets_;              // per group
  std::vector<std::uint32_t> groupSlots_;    // open addressing over group numbers
  // The buckets' chunks, carved one after another from large blocks (few
  // page faults, no allocation per chunk).
  std::vector<LargeArray<std::uint8_t>> arena_;
  std::size_t arenaUsed_ = 0;                // bytes carved from arena_.back()
  std::uint64_t groupedItems_ = 0;           // items in the buckets
  std::size_t groupedBytes_ = 0;             // memory the buckets take
  std::vector<std::uint32_t> groupOrder_;    // group numbers by key, for reading
  std::size_t readGroup_ = 0;                // reading: place in groupOrder_
  std::uint64_t readInGroup_ = 0;
  std::size_t readChunk_ = 0, readInChunk_ = 0;
  std::vector<std::uint8_t> composed_;       // the item handed out last

  std::unique_ptr<ScratchFile> scratch_;
  std::vector<Run> runs_;
  std::vector<std::size_t> heap_;  // run indices
  // No run starts below the end of the one before (input that came in
  // order, or a spool): the runs are read one after the other, unmerged.
  bool consecutive_ = false;
  bool started_ = false;
  std::size_t current_ = 0;
};

}  // namespace tambril
