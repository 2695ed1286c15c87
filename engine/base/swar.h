// Byte tests on eight bytes at once, held in one 64-bit word (the bytes of a header name or value,
// a request-target). Each returns a word whose set bits are top bits of the bytes concerned.
//
// Two kinds. The `any_*` tests use the borrow of a subtraction; they never miss a byte that
// matches, but a borrow may also mark a byte above a match, so only "none" or "some" is exact.
// The per-byte tests (`at_least`, `in_range`, `equal_to`) are exact byte by byte, but only for
// bytes below 0x80, where no sum carries out of its byte; callers check the top bits first.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace corvale::swar {

static_assert(std::endian::native == std::endian::little, "bytes are read as little-endian words");

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHigh = 0x8080808080808080ull;

// The n <= 8 bytes at p as the low bytes of a word; a plain byte loop in constant evaluation.
constexpr uint64_t load_bytes(const char* p, std::size_t n) noexcept {
  uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i)
    w |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return w;
}

// The eight bytes at p.
constexpr uint64_t load(const char* p) noexcept {
  if (std::is_constant_evaluated()) return load_bytes(p, 8);
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The 1 to 7 bytes at p as the low bytes of a word, zero above them, in two overlapping loads
// that read nothing past them.
constexpr uint64_t load_partial(const char* p, std::size_t n) noexcept {
  if (std::is_constant_evaluated()) return load_bytes(p, n);
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (static_cast<uint64_t>(hi) << (8 * (n - 4)));
  }
  if (n >= 2) {
    uint16_t lo, hi;
    std::memcpy(&lo, p, 2);
    std::memcpy(&hi, p + n - 2, 2);
    return lo | (static_cast<uint64_t>(hi) << (8 * (n - 2)));
  }
  return static_cast<unsigned char>(p[0]);
}

// Some byte is below c (c at most 0x80): nonzero exactly when one is.
constexpr uint64_t any_below(uint64_t w, unsigned c) noexcept {
  return (w - kOnes * c) & ~w & kHigh;
}
// Some byte equals c: nonzero exactly when one does.
constexpr uint64_t any_equal(uint64_t w, unsigned c) noexcept {
  return any_below(w ^ (kOnes * c), 1);
}

// The bytes at least c, for words of bytes below 0x80.
constexpr uint64_t at_least(uint64_t w, unsigned c) noexcept {
  return (w + kOnes * (0x80 - c)) & kHigh;
}
// The bytes in [lo, hi], for words of bytes below 0x80.
constexpr uint64_t in_range(uint64_t w, unsigned lo, unsigned hi) noexcept {
  return at_least(w, lo) & ~at_least(w, hi + 1);
}
// The bytes equal to c, for words of bytes below 0x80.
constexpr uint64_t equal_to(uint64_t w, unsigned c) noexcept {
  const uint64_t x = w ^ (kOnes * c);
  return ~(x + kOnes * 0x7F) & kHigh;
}

}  // namespace corvale::swar
