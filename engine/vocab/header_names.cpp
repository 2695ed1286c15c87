#include "engine/vocab/header_names.h"

#include <array>
#include <cstring>

namespace corvale::vocab {

namespace {
constexpr std::array<bool, 256> make_tchar() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kTchar = make_tchar();
}  // namespace

const bool kTokenChar[256] = {
#define R(i) kTchar[i], kTchar[i + 1], kTchar[i + 2], kTchar[i + 3], kTchar[i + 4], \
             kTchar[i + 5], kTchar[i + 6], kTchar[i + 7]
    R(0),   R(8),   R(16),  R(24),  R(32),  R(40),  R(48),  R(56),  R(64),  R(72),  R(80),
    R(88),  R(96),  R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168),
    R(176), R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248),
#undef R
};

const std::string_view kStandardHeaders[kStandardHeaderCount] = {
#define CV_NAME(n) n,
#include "engine/vocab/header_names.inc"
#undef CV_NAME
};

namespace {

// Open-addressing table over the standard names, built at compile time: slot -> index + 1.
constexpr std::size_t kSlots = 256;

constexpr std::size_t name_slot(std::string_view n) {
  return (n.size() * 131u + static_cast<unsigned char>(n[0]) * 31u +
          static_cast<unsigned char>(n[n.size() - 1]) * 7u +
          static_cast<unsigned char>(n[n.size() / 2])) &
         (kSlots - 1);
}

struct NameSlots {
  uint8_t slot[kSlots] = {};
};

constexpr NameSlots build_slots() {
  NameSlots t;
  constexpr std::string_view names[] = {
#define CV_NAME(n) n,
#include "engine/vocab/header_names.inc"
#undef CV_NAME
  };
  for (std::size_t i = 0; i < std::size(names); ++i) {
    std::size_t s = name_slot(names[i]);
    while (t.slot[s] != 0) s = (s + 1) & (kSlots - 1);
    t.slot[s] = static_cast<uint8_t>(i + 1);
  }
  return t;
}

constexpr NameSlots kNameSlots = build_slots();

}  // namespace

namespace {

template <class W>
inline W load(const char* p) noexcept {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Equality of two byte strings of the same length n >= 2, in whole words (the last word may
// overlap the one before): names are short, and a library call costs more than the comparison.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load<uint64_t>(a + i) != load<uint64_t>(b + i)) return false;
    return load<uint64_t>(a + n - 8) == load<uint64_t>(b + n - 8);
  }
  if (n >= 4) return load<uint32_t>(a) == load<uint32_t>(b) && load<uint32_t>(a + n - 4) == load<uint32_t>(b + n - 4);
  return load<uint16_t>(a) == load<uint16_t>(b) && a[n - 1] == b[n - 1];
}

}  // namespace

int standard_header_index(std::string_view lower) noexcept {
  if (lower.size() < 2 || lower.size() > 35) return -1;
  for (std::size_t s = name_slot(lower);; s = (s + 1) & (kSlots - 1)) {
    uint8_t v = kNameSlots.slot[s];
    if (v == 0) return -1;
    std::string_view cand = kStandardHeaders[v - 1];
    if (cand.size() == lower.size() && same_bytes(cand.data(), lower.data(), lower.size()))
      return v - 1;
  }
}

}  // namespace corvale::vocab
