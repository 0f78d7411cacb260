/*
 * Hands the producer's fixed-size items to a consumer in batches carved from one slab of depth_ +
 * 2 batches. next() fills filling_, and submit() queues it under mutex_ and takes a spare batch in
 * exchange; run() returns each consumed batch to spare_, so the two sides trade buffers and
 * nothing is allocated after construction. The consumer thread starts at the first full batch.
 * Before that, or if it cannot start, batches are consumed inline. A consumer exception is stored
 * in failed_ and rethrown from the next submit() or from finish().
 */
#include "tambril/item_pipe.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "tambril/large_memory.h"

namespace tambril {

// batchBytes is rounded down to whole items, with at least one item: with itemBytes 24 and 256
// KiB, it holds 10922 items, 262128 bytes.
ItemPipe::ItemPipe(std::size_t itemBytes, Consumer consume, std::size_t batchBytes, std::size_t depth)
    : itemBytes_(std::max<std::size_t>(itemBytes, 1)),
      consume_(std::move(consume)),
      batchBytes_(std::max(batchBytes / itemBytes_, std::size_t{1}) * itemBytes_),
      depth_(std::max<std::size_t>(depth, 1)),
      slab_(MakeLargeArray<std::uint8_t>((depth_ + 2) * batchBytes_)) {
  Prefault(slab_.get(), (depth_ + 2) * batchBytes_);
  filling_ = slab_.get();
  // Room for every other batch, so the consumer never allocates to give one back.
  spare_.reserve(depth_ + 1);
  // Batch 0 is filling_. Batches 1 to depth_ + 1 start as spares, pushed so the lowest is taken
  // first.
  for (std::size_t k = depth_ + 1; k >= 1; --k) spare_.push_back(slab_.get() + k * batchBytes_);
}

ItemPipe::~ItemPipe() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    abandon_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ItemPipe::submit() {
  if (!started_) {
    started_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Consumed here, batch by batch.
    }
  }
  if (!thread_.joinable()) {
    consumeHere();
    return;
  }
  {
    std::unique_lock lock(mutex_);
    // A spare batch: at most depth_ are queued and one is consumed.
    room_ready_.wait(lock, [&] { return (queued_.size() < depth_ && !spare_.empty()) || failed_; });
    if (failed_) std::rethrow_exception(failed_);
    queued_.push_back({filling_, used_ / itemBytes_});
    filling_ = spare_.back();
    spare_.pop_back();
  }
  wake_.notify_one();
  used_ = 0;
}

void ItemPipe::consumeHere() {
  const std::size_t count = used_ / itemBytes_;
  used_ = 0;  // consumed once, even when the consumer throws
  consume_(filling_, count);
}

void ItemPipe::finish() {
  if (!thread_.joinable()) {
    consumeHere();
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    queued_.push_back({filling_, used_ / itemBytes_});
    ended_ = true;
  }
  wake_.notify_all();
  thread_.join();
  used_ = 0;
  if (failed_) std::rethrow_exception(failed_);
}

void ItemPipe::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return abandon_ || ended_ || !queued_.empty(); });
    // abandon_ drops what is queued, while ended_ stops only once the queue is empty.
    if (abandon_ || queued_.empty()) return;
    const Batch batch = queued_.front();
    queued_.pop_front();
    lock.unlock();
    // Popping frees a queue slot, which a waiting submit() needs.
    room_ready_.notify_one();
    try {
      consume_(batch.bytes, batch.count);
    } catch (...) {
      lock.lock();
      failed_ = std::current_exception();
      room_ready_.notify_one();
      return;
    }
    lock.lock();
    spare_.push_back(batch.bytes);
    room_ready_.notify_one();
  }
}

}  // namespace tambril
