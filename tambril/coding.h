// Fixed-width little-endian and big-endian integer coding. Every on-disk number
// of the Tambril format goes through these helpers; whole structs are never
// copied to or from disk.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tambril {

inline void PutU8(std::uint8_t* p, std::uint8_t v) { p[0] = v; }
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint8_t GetU8(const std::uint8_t* p) { return p[0]; }
inline std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t GetU64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(GetU32(p)) | (static_cast<std::uint64_t>(GetU32(p + 4)) << 32);
}

// Big-endian forms are used only inside index keys, where byte order must be
// numeric order.
inline void PutBE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void PutBE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}
inline void PutBE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
}
inline std::uint16_t GetBE16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t GetBE32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline std::uint64_t GetBE64(const std::uint8_t* p) {
  return (static_cast<std::uint64_t>(GetBE32(p)) << 32) | GetBE32(p + 4);
}

// A fixed-size text field: the text followed by zero bytes up to the field's
// end. The text must fit with at least one terminating zero.
inline void PutText(std::uint8_t* p, std::size_t fieldSize, std::string_view text) {
  std::memset(p, 0, fieldSize);
  std::memcpy(p, text.data(), text.size() < fieldSize ? text.size() : fieldSize - 1);
}
inline std::string GetText(const std::uint8_t* p, std::size_t fieldSize) {
  std::size_t n = 0;
  while (n < fieldSize && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}
// True when the field is a valid text field: some text, then only zero bytes,
// and at least one zero byte.
inline bool IsCleanText(const std::uint8_t* p, std::size_t fieldSize) {
  std::size_t n = 0;
  while (n < fieldSize && p[n] != 0) ++n;
  if (n == fieldSize) return false;
  for (std::size_t i = n; i < fieldSize; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Where a and b first differ among their first n bytes; n where they do
// not. Eight bytes at a time, the last word overlapping the one before: the
// bytes before it are equal, so its first difference is the first of all.
inline std::size_t FirstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  const auto firstByte = [](auto x, auto y) {
    const int bit = std::endian::native == std::endian::little ? std::countr_zero(x ^ y) : std::countl_zero(x ^ y);
    return static_cast<std::size_t>(bit) / 8;
  };
  if (n < 8) {
    if (n < 4) {
      for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
      return n;
    }
    for (const std::size_t i : {std::size_t{0}, n - 4}) {
      std::uint32_t x, y;
      std::memcpy(&x, a + i, 4);
      std::memcpy(&y, b + i, 4);
      if (x != y) return i + firstByte(x, y);
    }
    return n;
  }
  std::size_t i = 0;
  for (;; i += 8) {
    if (i + 8 > n) i = n - 8;
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + firstByte(x, y);
    if (i + 8 == n) return n;
  }
}

// memcmp's order for the short keys compared once per record or entry,
// inlined.
inline int CompareBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  const std::size_t at = FirstDifference(a, b, n);
  return at == n ? 0 : a[at] < b[at] ? -1 : 1;
}

// n bytes from src to dst in at most two moves of 8 or 16 bytes each (they
// overlap where n is not a multiple).
inline void CopyFew(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n >= 16 && n <= 32) {
    std::uint8_t head[16], tail[16];
    std::memcpy(head, src, 16);
    std::memcpy(tail, src + n - 16, 16);
    std::memcpy(dst, head, 16);
    std::memcpy(dst + n - 16, tail, 16);
  } else if (n >= 8 && n < 16) {
    std::uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else {
    std::memcpy(dst, src, n);
  }
}

// The high and low halves of a * b, folded.
__extension__ typedef unsigned __int128 Wide;
inline std::uint64_t FoldedProduct(std::uint64_t a, std::uint64_t b) {
  const Wide p = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

// A 64-bit hash of a short byte string (an index entry: a few dozen bytes),
// for a check's fingerprints: each 16 bytes, the last ones overlapping, are
// mixed by one wide multiply with keys of their own place, so a change to
// the string (or 16 bytes of it moved elsewhere) changes its hash but for
// rare chances. A check runs it twice per record and index, so it is kept to
// a few instructions; it is never stored, so it may change.
inline std::uint64_t EntryHash(const std::uint8_t* p, std::size_t n) {
  static constexpr std::uint64_t kKeys[8] = {0xbe4ba423396cfeb8, 0x1cad21f72c81017c, 0xdb979083e96dd4de,
                                             0x1f67b3b7a4a44072, 0x78e5c0cc4ee679cb, 0x2172ffcc7dd05a82,
                                             0x8e2443f7744608b8, 0x4c263a81e69035e0};
  std::uint64_t acc = n * 0x9e3779b185ebca87;
  if (n < 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    acc += FoldedProduct(v ^ kKeys[0], kKeys[1] + n);
  } else if (n <= 16) {
    acc += FoldedProduct(GetU64(p) ^ kKeys[0], GetU64(p + n - 8) ^ kKeys[1]);
  } else {
    // Keys of each 16 bytes' own place: the same bytes at two places add
    // different terms, so swapping them changes the sum.
    auto mix = [&](std::size_t at, std::size_t k) {
      const std::uint64_t place = at * 0x9e3779b97f4a7c15;
      return FoldedProduct(GetU64(p + at) ^ kKeys[k] ^ place, GetU64(p + at + 8) ^ kKeys[k + 1] ^ (place >> 7));
    };
    std::size_t i = 0, k = 0;
    for (; i + 16 < n; i += 16, k = (k + 2) % 8) acc += mix(i, k);
    acc += mix(n - 16, k);
  }
  acc ^= acc >> 37;
  acc *= 0x165667919e3779f9;
  return acc ^ (acc >> 32);
}

// Whole words, the last one overlapping the one before where the size is not
// a multiple of eight: no byte loop (a check runs this over every field).
inline bool IsZero(const std::uint8_t* p, std::size_t size) {
  if (size >= 8) {
    std::uint64_t word;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::memcpy(&word, p + i, 8);
      if (word != 0) return false;
    }
    if (i == size) return true;
    std::memcpy(&word, p + size - 8, 8);
    return word == 0;
  }
  if (size >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + size - 4, 4);
    return (a | b) == 0;
  }
  if (size >= 2) {
    std::uint16_t a, b;
    std::memcpy(&a, p, 2);
    std::memcpy(&b, p + size - 2, 2);
    return (a | b) == 0;
  }
  return size == 0 || p[0] == 0;
}

// Text, then only zero bytes: a nonzero first byte, and no nonzero byte
// after a zero byte. A word at a time: the lowest byte the zero-byte test
// marks in a word is its first zero byte.
inline bool TextThenZeros(const std::uint8_t* v, std::size_t w) {
  if (w == 0 || v[0] == 0) return false;
#if defined(__SSE2__)
  if (w >= 16 && w <= 64) {
    // A mask of the zero bytes, 16 at a time (the last 16 overlapping the
    // ones before): text then zeros when no nonzero byte follows the first
    // zero byte. No branch depends on where the text ends.
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t zeros = 0;
    std::size_t i = 0;
    for (; i + 16 <= w; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
      zeros |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero))))
               << i;
    }
    if (i < w) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + w - 16));
      zeros |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero))))
               << (w - 16);
    }
    const std::uint64_t all = w == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << w) - 1;
    const std::uint64_t text = ~zeros & all;
    return zeros == 0 || (text >> std::countr_zero(zeros)) == 0;
  }
#endif
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= w; i += 8) {
      std::uint64_t x;
      std::memcpy(&x, v + i, 8);
      const std::uint64_t zeros = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
      if (!zeros) continue;
      const unsigned first = static_cast<unsigned>(std::countr_zero(zeros)) / 8;  // 0..7
      return (x >> (8 * first)) == 0 && IsZero(v + i + 8, w - i - 8);
    }
    if (i < w && w >= 8) {
      // The last word, overlapping bytes already found nonzero: marked
      // so, the test finds the first zero byte among the rest.
      std::uint64_t x;
      std::memcpy(&x, v + w - 8, 8);
      x |= ~0ull >> (8 * (w - i));
      const std::uint64_t zeros = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
      if (!zeros) return true;
      const unsigned first = static_cast<unsigned>(std::countr_zero(zeros)) / 8;
      return (x >> (8 * first)) == 0;
    }
  }
  for (; i < w; ++i)
    if (v[i] == 0) return IsZero(v + i, w - i);
  return true;
}

}  // namespace tambril
