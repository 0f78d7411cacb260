// A set of fixed-length records in one flat buffer, in a chosen order.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tambril/large_memory.h"

namespace tambril {

// A set being filled touches every page of it for the first time; in mappings
// the kernel may back with 2 MiB pages (AllocateLarge), that is one fault per
// 2 MiB instead of per 4 KiB, which costs most of filling hundreds of MiB.
template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(AllocateLarge(std::max<std::size_t>(1, n * sizeof(T)))); }
  void deallocate(T* p, std::size_t n) { LargeFree{std::max<std::size_t>(1, n * sizeof(T))}(p); }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const {
    return true;
  }
};

class RecordSet {
 public:
  explicit RecordSet(std::size_t recordSize = 0) : size_(recordSize) {}

  std::size_t recordSize() const { return size_; }
  std::size_t count() const { return size_ ? bytes_.size() / size_ : 0; }
  bool empty() const { return count() == 0; }
  void reserve(std::size_t n) { bytes_.reserve(n * size_); }

  // Appends a zeroed record and returns it for filling.
  std::uint8_t* appendZeroed() {
    bytes_.resize(bytes_.size() + size_, 0);
    return bytes_.data() + bytes_.size() - size_;
  }
  void append(const std::uint8_t* record) {
    bytes_.insert(bytes_.end(), record, record + size_);
  }
  void append(const RecordSet& other) { bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end()); }
  void popBack() { bytes_.resize(bytes_.size() - size_); }

  std::uint8_t* at(std::size_t i) { return bytes_.data() + i * size_; }
  const std::uint8_t* at(std::size_t i) const { return bytes_.data() + i * size_; }

  // Reorders the records so that the record at order[i] comes i-th.
  void permute(const std::vector<std::uint32_t>& order) {
    Bytes out(bytes_.size());
    for (std::size_t i = 0; i < order.size(); ++i) std::memcpy(out.data() + i * size_, at(order[i]), size_);
    bytes_.swap(out);
  }

 private:
  using Bytes = std::vector<std::uint8_t, LargeAllocator<std::uint8_t>>;
  std::size_t size_;
  Bytes bytes_;
};

}  // namespace tambril
