#include "engine/http2/hpack_huffman.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace corvale::h2::hpack {

namespace {

#include "engine/http2/hpack_huffman_table.inc"

constexpr unsigned kEos = 256;
constexpr unsigned kLongestCode = 30;

inline uint64_t load_be64(const unsigned char* p) noexcept {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return __builtin_bswap64(w);
}

// Input bits kept at the top of a 64-bit word. Bits below the counted ones are either zero or
// copies of the input bits that follow (a refill ORs the same bits in again), so a refill never
// needs to clear anything.
struct BitReader {
  const unsigned char* p;
  const unsigned char* end;
  uint64_t acc = 0;
  unsigned bits = 0;

  void refill() noexcept {
    if (end - p >= 8) {
      acc |= load_be64(p) >> bits;
      unsigned take = (63 - bits) >> 3;
      p += take;
      bits += take * 8;
      return;
    }
    while (bits <= 56 && p < end) {
      acc |= static_cast<uint64_t>(*p++) << (56 - bits);
      bits += 8;
    }
  }
  void consume(unsigned n) noexcept {
    acc <<= n;
    bits -= n;
  }
};

// Writes the two symbol bytes of a fast entry (the second one may be past the decoded text; the
// output has room for it).
inline void put_pair(unsigned char* o, uint32_t e) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    const auto pair = static_cast<uint16_t>(e >> 8);
    std::memcpy(o, &pair, 2);
  } else {
    o[0] = static_cast<unsigned char>(e >> 8);
    o[1] = static_cast<unsigned char>(e >> 16);
  }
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
  // Two symbols at a time when both codes are at most 16 bits (every printable byte's is): the
  // pending bits then stay within the 64 of acc, and one check flushes for both.
  while (end - p >= 2) {
    const unsigned l0 = kHuffLen[p[0]], l1 = kHuffLen[p[1]];
    if ((l0 | l1) <= 16) {
      acc = (((acc << l0) | kHuffCode[p[0]]) << l1) | kHuffCode[p[1]];
      n += l0 + l1;
      p += 2;
    } else {
      acc = (acc << l0) | kHuffCode[p[0]];
      n += l0;
      p += 1;
    }
    if (n >= 32) {
      n -= 32;
      const uint32_t w = __builtin_bswap32(static_cast<uint32_t>(acc >> n));
      std::memcpy(o, &w, 4);
      o += 4;
    }
  }
  for (; p < end; ++p) {
    const unsigned char c = *p;
    acc = (acc << kHuffLen[c]) | kHuffCode[c];
    n += kHuffLen[c];
    if (n >= 32) {
      n -= 32;
      const uint32_t w = __builtin_bswap32(static_cast<uint32_t>(acc >> n));
      std::memcpy(o, &w, 4);
      o += 4;
    }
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
  BitReader r{in, in + n};
  unsigned char* o = out;
  // The fast table holds no control byte (the generator checks it), so only long codes are
  // checked.
  bool control = false;
  // While enough bits are buffered after a refill, four fast entries (kHuffFastBits bits each)
  // are read without counting; a long code, or fewer bits, leaves this loop for the careful one
  // below. The entry of a long code is 0: it writes nothing that stays and consumes nothing, so
  // the entries after it read it again, and one test after the fourth finds it.
  static_assert(kHuffFast[(1u << kHuffFastBits) - 1] == 0);
  static_assert(4 * kHuffFastBits <= 56);
  for (;;) {
    if (r.end - r.p >= 8) {
      r.acc |= load_be64(r.p) >> r.bits;
      r.p += (63 - r.bits) >> 3;
      r.bits |= 56;
    } else if (n >= 8 && r.p < r.end) {
      // The last bytes, read as the tail of the input's last 8 bytes.
      const auto left = static_cast<unsigned>(r.end - r.p);
      r.acc |= (load_be64(r.end - 8) << (8 * (8 - left))) >> r.bits;
      unsigned take = (63 - r.bits) >> 3;
      if (take > left) take = left;
      r.p += take;
      r.bits += take * 8;
    }
    if (r.bits < 4 * kHuffFastBits) break;
    const uint32_t e0 = kHuffFast[r.acc >> (64 - kHuffFastBits)];
    put_pair(o, e0);
    o += e0 >> 24;
    r.consume(e0 & 0xFF);
    const uint32_t e1 = kHuffFast[r.acc >> (64 - kHuffFastBits)];
    put_pair(o, e1);
    o += e1 >> 24;
    r.consume(e1 & 0xFF);
    const uint32_t e2 = kHuffFast[r.acc >> (64 - kHuffFastBits)];
    put_pair(o, e2);
    o += e2 >> 24;
    r.consume(e2 & 0xFF);
    const uint32_t e3 = kHuffFast[r.acc >> (64 - kHuffFastBits)];
    if (!(e3 >> 24)) break;
    put_pair(o, e3);
    o += e3 >> 24;
    r.consume(e3 & 0xFF);
  }
  // A fast entry reads only the top kHuffFastBits bits, so it is exact while that many input bits
  // are buffered; a long code needs kLongestCode of them.
  for (;;) {
    if (r.bits < kLongestCode) r.refill();
    if (r.bits < static_cast<unsigned>(kHuffFastBits)) break;
    uint32_t e = kHuffFast[r.acc >> (64 - kHuffFastBits)];
    unsigned count = e >> 24;
    if (count) {
      unsigned used = e & 0xFF;
      if (used > r.bits) break;  // the second symbol would read past the input
      put_pair(o, e);
      o += count;
      r.consume(used);
      continue;
    }
    if (r.bits < kLongestCode) break;
    unsigned len;
    unsigned sym = long_code(r.acc, &len);
    if (sym == kEos || len > kLongestCode) return false;
    control |= is_control(sym);
    *o++ = static_cast<unsigned char>(sym);
    r.consume(len);
  }
  // The last bits (all input is buffered now): whole codes may remain; what follows the last one
  // must be padding, fewer than 8 one bits. No code is shorter than 8 bits and all ones, so
  // padding never decodes as a code.
  while (r.bits) {
    if (r.bits < 8 && (r.acc >> (64 - r.bits)) == (uint64_t{1} << r.bits) - 1) break;
    uint32_t e = kHuffFast[r.acc >> (64 - kHuffFastBits)];
    unsigned sym, len;
    if (e >> 24) {
      sym = (e >> 8) & 0xFF;
      len = kHuffLen[sym];
    } else {
      sym = long_code(r.acc, &len);
      if (sym == kEos) return false;
    }
    if (len > r.bits) return false;
    control |= is_control(sym);
    *o++ = static_cast<unsigned char>(sym);
    r.consume(len);
  }
  *out_len = static_cast<std::size_t>(o - out);
  *value_bytes = !control;
  return true;
}

}  // namespace corvale::h2::hpack
