// Large arrays: a sort's items, a batch of records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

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

// Maps the whole pages of [p, p + bytes) now, in one call where the kernel can
// (MADV_POPULATE_WRITE). For memory about to be written whole: on a virtual
// machine a page fault can cost more than writing its page, and one call
// maps a buffer's pages for a fraction of what faulting them one by one
// costs. Where the kernel cannot, the pages fault in as they are written.
void Prefault(void* p, std::size_t bytes);

// Room for n elements in v, its pages mapped at once (see Prefault): for
// room that is about to be filled.
template <class T>
void ReservePrefaulted(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  // The elements move into room already mapped.
  std::vector<T> room;
  room.reserve(n);
  Prefault(room.data(), room.capacity() * sizeof(T));
  room.insert(room.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  v.swap(room);
}

// v.resize(n, value), growing v at least twofold when it grows, with the new
// pages mapped at once.
template <class T>
void ResizePrefaulted(std::vector<T>& v, std::size_t n, const T& value = T()) {
  if (n > v.capacity()) ReservePrefaulted(v, std::max(n, 2 * v.capacity()));
  v.resize(n, value);
}

}  // namespace tambril
