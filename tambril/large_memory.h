// Large arrays: a sort's items, a batch of records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

namespace tambril {

// Memory for large arrays, in 2 MiB-aligned mappings the kernel may back with
// huge pages (one page fault per 2 MiB instead of per 4 KiB).
struct LargeFree {
  std::size_t bytes = 0;
  void operator()(void* p) const;
};
template <class T>
using LargeArray = std::unique_ptr<T[], LargeFree>;
void* AllocateLarge(std::size_t bytes);
template <class T>
LargeArray<T> MakeLargeArray(std::size_t n) {
  const std::size_t bytes = std::max<std::size_t>(1, n * sizeof(T));
  return LargeArray<T>(static_cast<T*>(AllocateLarge(bytes)), LargeFree{bytes});
}

}  // namespace tambril
