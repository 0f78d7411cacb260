/*
 * Sizes under 1 MiB come from operator new. Larger ones come from an anonymous mapping one huge
 * page oversized, trimmed to a 2 MiB-aligned region of the size rounded up to 2 MiB, and advised
 * for huge pages. LargeFree must get the same byte count to take the same path and unmap that
 * rounded size.
 */
#include "tambril/large_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace tambril {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it (EINVAL)
#endif

}  // namespace

void* AllocateLarge(std::size_t bytes) {
  if (bytes < kHugePage / 2) {
    void* p = ::operator new(bytes);
    return p;
  }
  // 3 MiB rounds to 4 MiB, and mapping 6 MiB guarantees that an aligned 4 MiB lies inside it.
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* raw = ::mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<std::uint8_t*>(raw);
  const auto address = reinterpret_cast<std::uintptr_t>(base);
  std::uint8_t* aligned = base + ((kHugePage - address % kHugePage) % kHugePage);
  // Give back the unaligned head and the tail past the rounded size.
  if (aligned > base) ::munmap(base, static_cast<std::size_t>(aligned - base));
  const std::size_t tail = static_cast<std::size_t>(base + rounded + kHugePage - (aligned + rounded));
  if (tail) ::munmap(aligned + rounded, tail);
  ::madvise(aligned, rounded, MADV_HUGEPAGE);
  return aligned;
}

void Prefault(void* p, std::size_t bytes) {
  // Fewer pages than this fault in about as fast as the call.
  constexpr std::size_t kPage = 4096, kFewest = 16 * kPage;
  if (bytes < kFewest) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // Only pages lying wholly inside the range are populated. A failing madvise is ignored, and the
  // pages fault in as they are written.
  const std::uintptr_t first = (start + kPage - 1) / kPage * kPage, end = (start + bytes) / kPage * kPage;
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

void LargeFree::operator()(void* p) const {
  if (!p) return;
  if (bytes < kHugePage / 2) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, (bytes + kHugePage - 1) / kHugePage * kHugePage);
}

}  // namespace tambril
