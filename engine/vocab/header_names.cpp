/*
 * Computes the token-character class and the standard header-name tables at compile time. The
 * names come from one included list, expanded once for the public array and once for the constants
 * that the hash table is built from. Each name is turned into words, hashed by its first word and
 * length, and placed in the first free slot. Static assertions then check the limits that the
 * lookup in the header relies on.
 */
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

// Each R(i) expands to eight entries, so the 32 uses cover all 256 byte values.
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

// A second expansion is needed because kStandardHeaders is const but not constexpr, so constant
// evaluation cannot read it.
constexpr std::string_view kNames[] = {
#define CV_NAME(n) n,
#include "engine/vocab/header_names.inc"
#undef CV_NAME
};
static_assert(std::size(kNames) == kStandardHeaderCount);

constexpr StandardName words_of(std::string_view s) {
  // Words beyond the end of the name stay zero.
  StandardName r{};
  r.len = static_cast<uint32_t>(s.size());
  for_each_name_word(s.data(), s.size(), [&](uint64_t w, std::size_t i) { r.words[i] = w; });
  return r;
}

struct Tables {
  std::array<StandardName, kStandardHeaderCount> names{};
  std::array<uint16_t, kStandardNameSlots> slot{};
  std::size_t longest_probe = 0;  // slots past the home slot, over every standard name
};

constexpr Tables build_tables() {
  Tables t;
  for (std::size_t i = 0; i < kStandardHeaderCount; ++i) {
    const std::string_view n = kNames[i];
    t.names[i] = words_of(n);
    const StandardName& w = t.names[i];
    std::size_t s = standard_name_slot(w.words[0], n.size());
    std::size_t probe = 0;
    // Linear probing with wrap-around, as standard_index_of repeats it. With 77 names in 256 slots
    // some stay free, so both this search and a lookup that fails come to an end.
    while (t.slot[s] != 0) {
      s = (s + 1) & (kStandardNameSlots - 1);
      ++probe;
    }
    // Storing the index plus one keeps 0 for free slots: "accept", index 0 and length 6, is stored
    // as 0x0601.
    t.slot[s] = static_cast<uint16_t>(n.size() << 8 | (i + 1));
    if (probe > t.longest_probe) t.longest_probe = probe;
  }
  return t;
}

constexpr bool lengths_within_bounds() {
  for (std::string_view n : kNames)
    if (n.size() < kStandardNameMinLen || n.size() > kStandardNameMaxLen) return false;
  return true;
}
static_assert(lengths_within_bounds());

constexpr Tables kTables = build_tables();
// A change to the names or the hash that pushes a name further than two slots from its home stops
// the build here.
static_assert(kTables.longest_probe <= 2);
static_assert(kStandardHeaderCount < 256 && kStandardNameMaxLen < 256, "a slot holds both in a byte");

}  // namespace

// The extern declarations in the header give these two constants external linkage, which constexpr
// alone would not.
constexpr std::array<StandardName, kStandardHeaderCount> kStandardNameTable = kTables.names;
constexpr std::array<uint16_t, kStandardNameSlots> kStandardNameSlot = kTables.slot;

}  // namespace corvale::vocab
