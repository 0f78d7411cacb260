// Hands fixed-size items, a batch at a time and in order, to a consumer on a
// thread of its own, while the producer goes on. The thread starts with the
// first full batch, so a run of fewer items is consumed on the producer's
// thread at finish(); so is every batch when no thread can be had (a limit
// on the user's processes). What the consumer throws reaches the producer
// at its next batch or at finish(), and the pipe takes nothing after it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tambril/large_memory.h"

namespace tambril {

class ItemPipe {
 public:
  // `consume(items, count)` gets `count` items of `itemBytes` each.
  using Consumer = std::function<void(const std::uint8_t* items, std::size_t count)>;
  ItemPipe(std::size_t itemBytes, Consumer consume, std::size_t batchBytes = std::size_t{256} << 10,
           std::size_t depth = 4);
  // Stops the thread, dropping what it was not given yet.
  ~ItemPipe();
  ItemPipe(const ItemPipe&) = delete;
  ItemPipe& operator=(const ItemPipe&) = delete;

  // Room for the next item, to be filled before the next call.
  std::uint8_t* next() {
    if (used_ == batchBytes_) submit();
    std::uint8_t* p = filling_ + used_;
    used_ += itemBytes_;
    return p;
  }
  // Every item is consumed when this returns.
  void finish();

 private:
  void submit();
  void consumeHere();
  void run();

  std::size_t itemBytes_;
  Consumer consume_;
  std::size_t batchBytes_, depth_;
  // Every batch there is, in one allocation (one huge page where it can be):
  // the one filling, those queued, the one consumed.
  LargeArray<std::uint8_t> slab_;
  std::uint8_t* filling_;  // the producer's batch
  std::size_t used_ = 0;
  bool started_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_, room_ready_;
  // Under mutex_.
  struct Batch {
    std::uint8_t* bytes;
    std::size_t count;  // items
  };
  std::deque<Batch> queued_;
  std::vector<std::uint8_t*> spare_;
  bool ended_ = false, abandon_ = false;
  std::exception_ptr failed_;
};

}  // namespace tambril
