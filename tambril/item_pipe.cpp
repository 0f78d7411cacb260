#include "tambril/item_pipe.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "tambril/large_memory.h"

namespace tambril {

ItemPipe::ItemPipe(std::size_t itemBytes, Consumer consume, std::size_t batchBytes, std::size_t depth)
    : itemBytes_(std::max<std::size_t>(itemBytes, 1)),
      consume_(std::move(consume)),
      batchBytes_(std::max(batchBytes / itemBytes_, std::size_t{1}) * itemBytes_),
      depth_(std::max<std::size_t>(depth, 1)) {
  ResizePrefaulted(filling_, batchBytes_);
  // Every batch there is: the one filling, those queued, the one consumed.
  // Room for all of them, so the consumer never allocates to give one back.
  spare_.reserve(depth_ + 2);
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
  std::vector<std::uint8_t> empty;
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queued_.size() < depth_ || failed_; });
    if (failed_) std::rethrow_exception(failed_);
    queued_.push_back(std::move(filling_));
    if (!spare_.empty()) {
      empty = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  wake_.notify_one();
  if (empty.empty()) ResizePrefaulted(empty, batchBytes_);
  filling_ = std::move(empty);
  used_ = 0;
}

void ItemPipe::consumeHere() {
  const std::size_t count = used_ / itemBytes_;
  used_ = 0;  // consumed once, even when the consumer throws
  consume_(filling_.data(), count);
}

void ItemPipe::finish() {
  if (!thread_.joinable()) {
    consumeHere();
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    filling_.resize(used_);
    queued_.push_back(std::move(filling_));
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
    if (abandon_ || queued_.empty()) return;
    std::vector<std::uint8_t> batch = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    room_.notify_one();
    try {
      consume_(batch.data(), batch.size() / itemBytes_);
    } catch (...) {
      lock.lock();
      failed_ = std::current_exception();
      room_.notify_one();
      return;
    }
    lock.lock();
    spare_.push_back(std::move(batch));
  }
}

}  // namespace tambril
