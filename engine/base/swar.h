// Byte tests on eight bytes at once, held in one 64-bit word (the bytes of a header name or value,
// a request-target). Each returns a word whose set bits are top bits of the bytes concerned.
//
// Two kinds. The `any_*` tests use the borrow of a subtraction; they never miss a byte that
// matches, but a borrow may also mark a byte above a match, so only "none" or "some" is exact.
// The per-byte tests (`at_least`, `in_range`, `equal_to`) are exact byte by byte, but only for
// bytes below 0x80, where no sum carries out of its byte; callers check the top bits first.
#pragma once

#include <cstdint>

namespace corvale::swar {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHigh = 0x8080808080808080ull;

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
