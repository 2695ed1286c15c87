// Header-name vocabulary: the token-character class and the table of standard header names.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "engine/base/swar.h"

namespace corvale::vocab {

// tchar of RFC 9110: ALPHA / DIGIT / "!" "#" "$" "%" "&" "'" "*" "+" "-" "." "^" "_" "`" "|" "~".
extern const bool kTokenChar[256];
inline bool is_tchar(unsigned char c) noexcept { return kTokenChar[c]; }

// Lower-case ASCII letters; every other byte unchanged.
inline unsigned char to_lower(unsigned char c) noexcept {
  return static_cast<unsigned char>(static_cast<unsigned>(c - 'A') < 26u ? c | 0x20 : c);
}

inline constexpr std::size_t kStandardHeaderCount = 77;
// The standard header names in lower case, "accept" to "www-authenticate", in alphabetical order.
extern const std::string_view kStandardHeaders[kStandardHeaderCount];

// ---- names as words ----------------------------------------------------------------------------
//
// Header names are short, so they are looked up, lowered, checked and hashed as 64-bit words
// rather than byte by byte. A name of n bytes is read as (n + 7) / 8 little-endian words: word i
// holds bytes 8i to 8i + 7, except that the last word of a name of 8 bytes or more holds its last
// eight bytes (overlapping the word before), and a name under 8 bytes is one word with zero bytes
// above it. No byte outside the name is read.

inline constexpr std::size_t name_word_count(std::size_t n) noexcept { return (n + 7) / 8; }

// Writes the one word of a name of 1 to 7 bytes back as its n bytes.
inline void store_short_name(char* p, std::size_t n, uint64_t w) noexcept {
  if (n >= 4) {
    auto lo = static_cast<uint32_t>(w), hi = static_cast<uint32_t>(w >> (8 * (n - 4)));
    std::memcpy(p, &lo, 4);
    std::memcpy(p + n - 4, &hi, 4);
  } else if (n >= 2) {
    auto lo = static_cast<uint16_t>(w), hi = static_cast<uint16_t>(w >> (8 * (n - 2)));
    std::memcpy(p, &lo, 2);
    std::memcpy(p + n - 2, &hi, 2);
  } else {
    p[0] = static_cast<char>(w);
  }
}

// Calls f(word, index) for every word of the name `p` of n >= 1 bytes, in order.
template <class F>
[[gnu::always_inline]] constexpr void for_each_name_word(const char* p, std::size_t n, F&& f) noexcept {
  if (n < 8) {
    f(swar::load_partial(p, n), std::size_t{0});
    return;
  }
  std::size_t i = 0;
  for (; i + 8 < n; i += 8) f(swar::load(p + i), i / 8);
  f(swar::load(p + n - 8), (n - 1) / 8);
}

// Where word i of a name of n >= 8 bytes starts.
constexpr std::size_t name_word_offset(std::size_t n, std::size_t i) noexcept {
  return 8 * i < n - 8 ? 8 * i : n - 8;
}

// ---- standard-name lookup ----------------------------------------------------------------------

inline constexpr std::size_t kStandardNameMinLen = 2;   // "te"
inline constexpr std::size_t kStandardNameMaxLen = 35;  // "content-security-policy-report-only"
inline constexpr std::size_t kStandardNameWords = name_word_count(kStandardNameMaxLen);
inline constexpr std::size_t kStandardNameSlots = 256;

struct StandardName {
  uint64_t words[kStandardNameWords];  // as for_each_name_word reads the name, then zero
  uint32_t len;
};
// kStandardHeaders as words, in the same order.
extern const std::array<StandardName, kStandardHeaderCount> kStandardNameTable;
// Open addressing over the standard names: a slot holds index + 1 in its low byte and the name's
// length in its high byte, or 0 when free.
extern const std::array<uint16_t, kStandardNameSlots> kStandardNameSlot;

// Home slot of a name from its first word and its length, which a caller has early, so that the
// table is read while the rest of the name is still being worked out. The multiplier was picked
// so that every standard name lies within two slots of its home (three names share "content-"
// and a length of 16, so two is the least there is).
constexpr std::size_t standard_name_slot(uint64_t first, std::size_t n) noexcept {
  return static_cast<std::size_t>(((first ^ (uint64_t{n} << 56) ^ n) * 0x16D35E70CD46F9C3ull) >> 56);
}

// Index of the lower-case name of n bytes, or -1, given its first and last word and word(i)
// for each word. The words are asked for again rather than kept: a caller that has just worked
// them out would otherwise store them and read them back at once.
template <class Word>
[[gnu::always_inline]] inline int standard_index_of(std::size_t n, uint64_t first, uint64_t last,
                                                    Word&& word) noexcept {
  if (n - kStandardNameMinLen > kStandardNameMaxLen - kStandardNameMinLen) return -1;
  const std::size_t count = name_word_count(n);
  for (std::size_t s = standard_name_slot(first, n);; s = (s + 1) & (kStandardNameSlots - 1)) {
    const unsigned v = kStandardNameSlot[s];
    if (v == 0) return -1;
    if ((v >> 8) != n) continue;
    const StandardName& c = kStandardNameTable[(v & 0xFF) - 1];
    if (c.words[0] != first || c.words[count - 1] != last) continue;
    bool same = true;
    for (std::size_t i = 1; i + 1 < count; ++i) same &= c.words[i] == word(i);
    if (same) return static_cast<int>((v & 0xFF) - 1);
  }
}

// Word i of the name p of n >= 1 bytes.
inline uint64_t name_word(const char* p, std::size_t n, std::size_t i) noexcept {
  return n < 8 ? swar::load_partial(p, n) : swar::load(p + name_word_offset(n, i));
}

// Index of `lower` (already lower case) in kStandardHeaders, or -1.
inline int standard_header_index(std::string_view lower) noexcept {
  const std::size_t n = lower.size();
  if (n - kStandardNameMinLen > kStandardNameMaxLen - kStandardNameMinLen) return -1;
  const char* p = lower.data();
  return standard_index_of(n, name_word(p, n, 0), name_word(p, n, name_word_count(n) - 1),
                           [&](std::size_t i) { return name_word(p, n, i); });
}

}  // namespace corvale::vocab
