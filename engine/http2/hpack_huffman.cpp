#include "engine/http2/hpack_huffman.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace corvale::h2::hpack {

namespace {

#include "engine/http2/hpack_huffman_table.inc"

// The fast table split in two, so that the chain of dependent lookups runs through a table of
// one byte per entry that stays in the first-level cache: `step` holds the bits used (bits 0-5,
// so that a shift takes them as they are) and the number of symbols (bits 6-7); `pair` the
// symbols, read off that chain.
struct FastTables {
  uint8_t step[1u << kHuffFastBits];
  uint16_t pair[1u << kHuffFastBits];
};
constexpr FastTables make_fast_tables() {
  FastTables t{};
  for (unsigned i = 0; i < (1u << kHuffFastBits); ++i) {
    const uint32_t e = kHuffFast[i];
    t.step[i] = static_cast<uint8_t>((e & 0x3F) | ((e >> 24) << 6));
    t.pair[i] = static_cast<uint16_t>(e >> 8);
  }
  return t;
}
constexpr FastTables kFastTables = make_fast_tables();
// The bits used must fit in 6 bits and the symbol count in 2.
constexpr bool fast_entries_fit() {
  for (uint32_t e : kHuffFast)
    if ((e & 0xFF) > 0x3F || (e >> 24) > 2) return false;
  return true;
}
static_assert(fast_entries_fit());

constexpr unsigned kEos = 256;
constexpr unsigned kLongestCode = 30;

inline uint64_t load_be64(const unsigned char* p) noexcept {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return __builtin_bswap64(w);
}

// Writes the two symbol bytes of a fast entry (the second one may be past the decoded text; the
// output has room for it).
inline void put_symbols(unsigned char* o, uint16_t pair) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(o, &pair, 2);
  } else {
    o[0] = static_cast<unsigned char>(pair);
    o[1] = static_cast<unsigned char>(pair >> 8);
  }
}
inline void put_pair(unsigned char* o, uint32_t e) noexcept {
  put_symbols(o, static_cast<uint16_t>(e >> 8));
}

// A byte that a field value may not hold.
inline bool is_control(unsigned sym) noexcept { return (sym < 0x20 && sym != '\t') || sym == 0x7F; }

// The symbol of the code the fast table leaves (longer than kHuffFastBits, or a control byte's)
// at the top of `acc`, and its length; the code is complete, so some length always matches.
inline unsigned long_code(uint64_t acc, unsigned* len) noexcept {
  for (unsigned l = kHuffLongFrom; l <= kLongestCode; ++l) {
    uint64_t v = acc >> (64 - l);
    if (v < kHuffLimit[l]) {
      *len = l;
      return kHuffLongSyms[static_cast<int64_t>(v) + kHuffBase[l]];
    }
  }
  *len = kLongestCode + 1;  // unreachable with a complete code; refused by the caller
  return kEos;
}

// Input bits at the top of `acc`; `bits` of them are known. Past the input the reader sees one
// bits, as if the padding went on for ever: no table lookup ever reads unknown bits, and `left`
// (input bits not consumed yet) alone tells where the input ends. The last bytes (fewer than 8)
// are gathered once into a register word followed by ones, so that the reader never reads past
// the input nor stalls on bytes it has just stored.
struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  bool back;  // the 8 bytes before `end` are input (the tail can be read as one word)
  uint64_t left;
  uint64_t acc = 0;
  unsigned bits = 0;
  uint64_t tail = 0;  // in tail mode: the bits after acc's known ones, then ones
  bool in_tail = false;

  Reader(const unsigned char* in, std::size_t n) noexcept
      : p(in), end(in + n), back(n >= 8), left(uint64_t{8} * n) {}

  // Afterwards at least 56 bits are known.
  void refill() noexcept {
    if (!in_tail) [[likely]] {
      if (end - p >= 8) [[likely]] {
        // Bits below the known ones are zero or copies of the bits that follow, so OR-ing the
        // same bits in again needs no clearing; afterwards 56 to 63 bits are known.
        acc |= load_be64(p) >> bits;
        p += (63 - bits) >> 3;
        bits |= 56;
        return;
      }
      enter_tail();
    }
    // The same copy rule as above; the bits taken leave `tail` and ones come in behind.
    acc |= tail >> bits;
    tail = ~(~tail << (63 - bits));
    bits = 63;
  }
  void enter_tail() noexcept {
    const auto k = static_cast<unsigned>(end - p);
    uint64_t w = 0;
    if (back) {
      w = (load_be64(end - 8) << (8 * (7 - k))) << 8;
    } else if (k >= 4) {
      uint32_t hi, lo;
      std::memcpy(&hi, p, 4);
      std::memcpy(&lo, end - 4, 4);
      w = (uint64_t{__builtin_bswap32(hi)} << 32) |
          (uint64_t{__builtin_bswap32(lo)} << (64 - 8 * k));
    } else if (k > 0) {
      w = (uint64_t{p[0]} << 56) | (uint64_t{p[k / 2]} << (56 - 8 * (k / 2))) |
          (uint64_t{p[k - 1]} << (56 - 8 * (k - 1)));
    }
    tail = w | (~uint64_t{0} >> (8 * k));
    p = end;
    in_tail = true;
  }
  // The fast entry for the next bits, in kHuffFast's layout.
  uint32_t peek() const noexcept {
    const auto i = static_cast<std::size_t>(acc >> (64 - kHuffFastBits));
    const uint32_t step = kFastTables.step[i];
    return (step & 0x3F) | uint32_t{kFastTables.pair[i]} << 8 | (step >> 6) << 24;
  }
  void consume(unsigned used) noexcept {
    acc <<= used;
    bits -= used;
    left -= used;
  }
  // Fewer than 8 input bits left, all ones: the padding that ends a string.
  bool at_padding() const noexcept {
    return left < 8 && (acc >> (64 - left)) == (uint64_t{1} << left) - 1;
  }
};

static_assert(kHuffFast[(1u << kHuffFastBits) - 1] == 0);
static_assert(4 * kHuffFastBits <= 56);

// Four fast entries after one refill, without counting; needs 4 * kHuffFastBits input bits left.
// The entry of a long code uses no bits and counts no symbols: it writes nothing that stays and
// consumes nothing, so the entries after it read it again. Returns, in bits 24-31, the last
// entry's symbol count: 0 when a long code stopped the group.
inline uint32_t fast_group(Reader& r, unsigned char*& o) noexcept {
  r.refill();
  uint64_t acc = r.acc;
  unsigned used = 0, step = 0;
  for (int k = 0; k < 4; ++k) {
    const auto i = static_cast<std::size_t>(acc >> (64 - kHuffFastBits));
    step = kFastTables.step[i];
    put_symbols(o, kFastTables.pair[i]);
    o += step >> 6;
    acc <<= step & 0x3F;
    used += step & 0x3F;
  }
  r.acc = acc;
  r.bits -= used;
  r.left -= used;
  return step << 18;  // the symbol count where a kHuffFast entry has it (bits 24-31)
}

}  // namespace

std::size_t huffman_encoded_len(std::string_view s) noexcept {
  std::size_t bits = 0;
  for (unsigned char c : s) bits += kHuffLen[c];
  return (bits + 7) / 8;
}

std::size_t huffman_encode(std::string_view s, unsigned char* out) noexcept {
  unsigned char* o = out;
  uint64_t acc = 0;
  unsigned n = 0;  // pending bits in the low end of acc, always below 32 between symbols
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* const end = p + s.size();
  // Whole 32-bit words go out as soon as they are complete, so fewer than 32 bits stay pending.
  auto flush = [&]() noexcept {
    if (n >= 32) {
      n -= 32;
      const uint32_t w = __builtin_bswap32(static_cast<uint32_t>(acc >> n));
      std::memcpy(o, &w, 4);
      o += 4;
    }
  };
  // Four symbols at a time while their codes add up to at most 32 bits (most header text: the
  // codes of letters, digits and common punctuation are 5 to 8 bits). The four codes are joined
  // apart from acc, so acc takes one shift for all four; the pending bits stay within its 64.
  while (end - p >= 4) {
    const unsigned l0 = kHuffLen[p[0]], l1 = kHuffLen[p[1]], l2 = kHuffLen[p[2]],
                   l3 = kHuffLen[p[3]];
    const unsigned sum = l0 + l1 + l2 + l3;
    if (sum <= 32) {
      const uint64_t w =
          ((((uint64_t{kHuffCode[p[0]]} << l1 | kHuffCode[p[1]]) << l2) | kHuffCode[p[2]]) << l3) |
          kHuffCode[p[3]];
      acc = (acc << sum) | w;
      n += sum;
      p += 4;
    } else {
      // A long code among them: one symbol (at most 30 bits), then the next four.
      acc = (acc << l0) | kHuffCode[p[0]];
      n += l0;
      p += 1;
    }
    flush();
  }
  for (; p < end; ++p) {
    const unsigned char c = *p;
    acc = (acc << kHuffLen[c]) | kHuffCode[c];
    n += kHuffLen[c];
    flush();
  }
  if (n % 8) {
    unsigned pad = 8 - n % 8;
    acc = (acc << pad) | ((1u << pad) - 1);
    n += pad;
  }
  while (n) {
    n -= 8;
    *o++ = static_cast<unsigned char>(acc >> n);
  }
  return static_cast<std::size_t>(o - out);
}

bool huffman_decode(const unsigned char* in, std::size_t n, unsigned char* out,
                    std::size_t* out_len, bool* value_bytes) noexcept {
  Reader r(in, n);
  unsigned char* o = out;
  // The fast table holds no control byte (the generator checks it), so only long codes are
  // checked.
  bool control = false;
  // A code the fast table leaves (longer than kHuffFastBits, or a control byte's); needs
  // kLongestCode known bits.
  auto long_step = [&]() noexcept -> bool {
    if (r.bits < kLongestCode) r.refill();
    unsigned len;
    const unsigned sym = long_code(r.acc, &len);
    if (sym == kEos || len > r.left) return false;
    control |= is_control(sym);
    *o++ = static_cast<unsigned char>(sym);
    r.consume(len);
    return true;
  };
  while (r.left >= 4 * kHuffFastBits) {
    if (!(fast_group(r, o) >> 24) && !long_step()) return false;
  }
  // The last bits, one entry at a time, each checked against the input left. What follows the
  // last code must be padding: fewer than 8 one bits. No code shorter than 8 bits is all ones,
  // so padding never decodes as a code.
  while (r.left) {
    if (r.bits < kLongestCode) r.refill();
    if (r.at_padding()) break;
    const uint32_t e = r.peek();
    const unsigned count = e >> 24, used = e & 0xFF;
    if (count && used <= r.left) {
      put_pair(o, e);
      o += count;
      r.consume(used);
    } else if (count) {
      // Only the first of the entry's symbols lies within the input.
      const unsigned sym = (e >> 8) & 0xFF;
      if (kHuffLen[sym] > r.left) return false;
      *o++ = static_cast<unsigned char>(sym);
      r.consume(kHuffLen[sym]);
    } else if (!long_step()) {
      return false;
    }
  }
  *out_len = static_cast<std::size_t>(o - out);
  *value_bytes = !control;
  return true;
}

}  // namespace corvale::h2::hpack
