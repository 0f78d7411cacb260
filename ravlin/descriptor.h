// The structure descriptor handed between the program and the library: a
// packed, little-endian record with the table name, the driver type, the
// rebuild error-table name and seven arrays (count and address each).
//
// Its layout depends on the width W of an address: arrays 1-5 each take
// count(2) + gap(4) + address(W), array 6 count(2) + address(W), array 7
// address(W). With W = 4 the record is 682 bytes; with W = 8 (this platform)
// it is 710. The program and the library both use Descriptor below. No
// field states the size or the layout: the library tells a descriptor laid
// out for the other width by its gap bytes (zero in this layout), its counts
// and its addresses (see CheckFillLayout in ravlin/elements.h).
//
// Element layouts of the seven arrays (the library's own, see the library's
// documentation in ravlin/elements.h): 62, 893, 1064, 1219, 373, 62 and 128
// bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ravlin {

inline constexpr std::size_t kArrayCount = 7;
inline constexpr std::array<std::size_t, kArrayCount> kElementBytes = {62, 893, 1064, 1219, 373, 62, 128};

template <std::size_t W>
struct DescriptorLayout {
  static constexpr std::size_t kTableName = 0;
  static constexpr std::size_t kTableNameBytes = 261;  // a path of at most 260 bytes and its zero
  static constexpr std::size_t kDriverType = 261;
  static constexpr std::size_t kDriverTypeBytes = 32;
  static constexpr std::size_t kErrorTable = 293;
  static constexpr std::size_t kErrorTableBytes = 261;
  static constexpr std::size_t kArrays = 622;  // bytes 554..621 are reserved, zero
  static constexpr std::size_t kStride = 2 + 4 + W;

  // Count fields exist for arrays 1 to 6; array 7's count is not stored.
  static constexpr std::size_t CountOffset(std::size_t array) {
    return kArrays + (array - 1) * kStride;
  }
  static constexpr std::size_t AddressOffset(std::size_t array) {
    return array <= 5 ? kArrays + (array - 1) * kStride + 6
           : array == 6 ? kArrays + 5 * kStride + 2
                        : kArrays + 5 * kStride + 2 + W;
  }
  static constexpr std::size_t kSize = kArrays + 5 * kStride + 2 + 2 * W;
};

static_assert(DescriptorLayout<4>::kSize == 682);
static_assert(DescriptorLayout<8>::kSize == 710);
static_assert(DescriptorLayout<4>::AddressOffset(1) == 628 && DescriptorLayout<4>::CountOffset(6) == 672 &&
              DescriptorLayout<4>::AddressOffset(6) == 674 && DescriptorLayout<4>::AddressOffset(7) == 678);

using Descriptor = DescriptorLayout<sizeof(void*)>;

inline std::uint16_t DescriptorCount(const std::uint8_t* d, std::size_t array) {
  const std::uint8_t* p = d + Descriptor::CountOffset(array);
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void SetDescriptorCount(std::uint8_t* d, std::size_t array, std::uint16_t count) {
  std::uint8_t* p = d + Descriptor::CountOffset(array);
  p[0] = static_cast<std::uint8_t>(count);
  p[1] = static_cast<std::uint8_t>(count >> 8);
}
inline void* DescriptorAddress(const std::uint8_t* d, std::size_t array) {
  void* p;
  std::memcpy(&p, d + Descriptor::AddressOffset(array), sizeof p);
  return p;
}
inline void SetDescriptorAddress(std::uint8_t* d, std::size_t array, void* address) {
  std::memcpy(d + Descriptor::AddressOffset(array), &address, sizeof address);
}

}  // namespace ravlin
