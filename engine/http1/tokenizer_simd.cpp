// The tokenizer's vector builds: the same machine with its byte-class runs scanned 16 bytes at a
// time (SSE4.2) or 32 (AVX2). The target is chosen per function, so the library itself is built
// for the baseline CPU and only the dispatcher decides, after a CPU check, to call these.
#include <immintrin.h>

#include "engine/base/invariant.h"
#include "engine/http1/tokenizer_internal.h"

namespace corvale::h1::tok {

// Asked once each (thread-safe local statics): the CPU model data may not be set up yet when a
// static initialiser elsewhere tokenizes, hence the explicit init.
bool cpu_has_sse42() noexcept {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.2") != 0);
  return yes;
}

// The AVX2 build also uses BMI1 and BMI2 (shifts by a register, bit scans), which every CPU with
// AVX2 from either vendor has; asked all the same, for virtual machines that hide some.
bool cpu_has_avx2() noexcept {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0 &&
                                                     __builtin_cpu_supports("bmi") != 0 &&
                                                     __builtin_cpu_supports("bmi2") != 0);
  return yes;
}

namespace sse42 {

#define CV_TOK_FN __attribute__((target("sse4.2")))
#define CV_TOK_INLINE __attribute__((target("sse4.2"), always_inline)) static inline

// Each returns the bits of the 16 bytes at `p` that are outside the class.

CV_TOK_INLINE unsigned stop_tchar16(const unsigned char* p) noexcept {
  const __m128i lo_tbl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTcharLo.data()));
  const __m128i hi_tbl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTcharHi.data()));
  const __m128i nib = _mm_set1_epi8(0x0F);
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i lo = _mm_shuffle_epi8(lo_tbl, _mm_and_si128(v, nib));
  __m128i hi = _mm_shuffle_epi8(hi_tbl, _mm_and_si128(_mm_srli_epi16(v, 4), nib));
  __m128i in = _mm_and_si128(lo, hi);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(in, _mm_setzero_si128())));
}

// Bytes below `floor` (unsigned) or equal to DEL, with HTAB let through when `tab` is set.
CV_TOK_INLINE unsigned stop_visible16(const unsigned char* p, char floor, bool tab) noexcept {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // min(v, floor - 1) == v  <=>  v < floor
  __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(floor - 1))), v);
  if (tab) below = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), below);
  __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(below, del)));
}

CV_TOK_INLINE std::size_t tail(const unsigned char* p, std::size_t i, std::size_t len,
                               uint8_t cls) noexcept {
  while (i < len && (kClasses[p[i]] & cls)) ++i;
  return i;
}

// The first stop in [i, len) from a stop mask `m` of the 16 bytes that end at len (len >= 16,
// len - i < 16): the vector looks back over bytes already passed, which the shift discards.
CV_TOK_INLINE std::size_t last16(unsigned m, std::size_t i, std::size_t len) noexcept {
  m >>= 16 - (len - i);
  return m ? i + static_cast<unsigned>(__builtin_ctz(m)) : len;
}

// Each skip scans whole vectors, then finishes with one vector that ends at the buffer's end
// (when the buffer is long enough), so a short run near the end costs no byte loop.
#define CV_TOK_SKIP16(fn, stop, cls)                                                        \
  CV_TOK_INLINE std::size_t fn(const unsigned char* p, std::size_t i, std::size_t len) noexcept { \
    for (; i + 16 <= len; i += 16)                                                          \
      if (unsigned m = stop(p + i)) return i + static_cast<unsigned>(__builtin_ctz(m));     \
    if (i == len) return i;                                                                 \
    if (len >= 16) return last16(stop(p + len - 16), i, len);                               \
    return tail(p, i, len, cls);                                                            \
  }

CV_TOK_INLINE unsigned stop_target16(const unsigned char* p) noexcept {
  return stop_visible16(p, 0x21, false);
}
CV_TOK_INLINE unsigned stop_value16(const unsigned char* p) noexcept {
  return stop_visible16(p, 0x20, true);
}

CV_TOK_INLINE unsigned ws16(const unsigned char* p) noexcept {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
      _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')))));
}

CV_TOK_INLINE unsigned lf16(const unsigned char* p) noexcept {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
}

#define CV_TOK_LINE_MASKS 1
CV_TOK_INLINE void line_masks(const unsigned char* q, uint64_t& T, uint64_t& V, uint64_t& W,
                              uint64_t& L) noexcept {
  T = V = W = L = 0;
  for (unsigned k = 0; k < 4; ++k) {
    T |= static_cast<uint64_t>(stop_tchar16(q + 16 * k)) << (16 * k);
    V |= static_cast<uint64_t>(stop_value16(q + 16 * k)) << (16 * k);
    W |= static_cast<uint64_t>(ws16(q + 16 * k)) << (16 * k);
    L |= static_cast<uint64_t>(lf16(q + 16 * k)) << (16 * k);
  }
}

CV_TOK_SKIP16(skip_tchar, stop_tchar16, kClassTchar)
CV_TOK_SKIP16(skip_target, stop_target16, kClassTarget)
CV_TOK_SKIP16(skip_value, stop_value16, kClassValue)

#include "engine/http1/tokenizer_machine.inc"

#undef CV_TOK_FN
#undef CV_TOK_INLINE
#undef CV_TOK_SKIP16
#undef CV_TOK_LINE_MASKS

}  // namespace sse42

namespace avx2 {

#define CV_TOK_FN __attribute__((target("avx2,bmi,bmi2")))
#define CV_TOK_INLINE __attribute__((target("avx2,bmi,bmi2"), always_inline)) static inline

CV_TOK_INLINE unsigned stop_tchar32(const unsigned char* p) noexcept {
  const __m256i lo_tbl = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTcharLo.data())));
  const __m256i hi_tbl = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTcharHi.data())));
  const __m256i nib = _mm256_set1_epi8(0x0F);
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i lo = _mm256_shuffle_epi8(lo_tbl, _mm256_and_si256(v, nib));
  __m256i hi = _mm256_shuffle_epi8(hi_tbl, _mm256_and_si256(_mm256_srli_epi16(v, 4), nib));
  __m256i in = _mm256_and_si256(lo, hi);
  return static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(in, _mm256_setzero_si256())));
}

CV_TOK_INLINE unsigned stop_visible32(const unsigned char* p, char floor, bool tab) noexcept {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i below = _mm256_cmpeq_epi8(
      _mm256_min_epu8(v, _mm256_set1_epi8(static_cast<char>(floor - 1))), v);
  if (tab) below = _mm256_andnot_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t')), below);
  __m256i del = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7F));
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(below, del)));
}

CV_TOK_INLINE unsigned stop_target32(const unsigned char* p) noexcept {
  return stop_visible32(p, 0x21, false);
}
CV_TOK_INLINE unsigned stop_value32(const unsigned char* p) noexcept {
  return stop_visible32(p, 0x20, true);
}

CV_TOK_INLINE std::size_t last32(unsigned m, std::size_t i, std::size_t len) noexcept {
  m >>= 32 - (len - i);
  return m ? i + static_cast<unsigned>(__builtin_ctz(m)) : len;
}

// As the 16-byte skips, with 32-byte vectors; a buffer shorter than 32 bytes ends with the
// 16-byte forms.
#define CV_TOK_SKIP32(fn, stop, stop16, cls)                                                \
  CV_TOK_INLINE std::size_t fn(const unsigned char* p, std::size_t i, std::size_t len) noexcept { \
    for (; i + 32 <= len; i += 32)                                                          \
      if (unsigned m = stop(p + i)) return i + static_cast<unsigned>(__builtin_ctz(m));     \
    if (i == len) return i;                                                                 \
    if (len >= 32) return last32(stop(p + len - 32), i, len);                               \
    if (i + 16 <= len) {                                                                    \
      if (unsigned m = sse42::stop16(p + i))                                                \
        return i + static_cast<unsigned>(__builtin_ctz(m));                                 \
      i += 16;                                                                              \
      if (i == len) return i;                                                               \
    }                                                                                       \
    if (len >= 16) return sse42::last16(sse42::stop16(p + len - 16), i, len);               \
    return sse42::tail(p, i, len, cls);                                                     \
  }

CV_TOK_INLINE unsigned ws32(const unsigned char* p) noexcept {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(
      _mm256_cmpeq_epi8(v, _mm256_set1_epi8(' ')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t')))));
}

CV_TOK_INLINE unsigned lf32(const unsigned char* p) noexcept {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))));
}

#define CV_TOK_LINE_MASKS 1
CV_TOK_INLINE void line_masks(const unsigned char* q, uint64_t& T, uint64_t& V, uint64_t& W,
                              uint64_t& L) noexcept {
  T = stop_tchar32(q) | static_cast<uint64_t>(stop_tchar32(q + 32)) << 32;
  V = stop_value32(q) | static_cast<uint64_t>(stop_value32(q + 32)) << 32;
  W = ws32(q) | static_cast<uint64_t>(ws32(q + 32)) << 32;
  L = lf32(q) | static_cast<uint64_t>(lf32(q + 32)) << 32;
}

CV_TOK_SKIP32(skip_tchar, stop_tchar32, stop_tchar16, kClassTchar)
CV_TOK_SKIP32(skip_target, stop_target32, stop_target16, kClassTarget)
CV_TOK_SKIP32(skip_value, stop_value32, stop_value16, kClassValue)

#include "engine/http1/tokenizer_machine.inc"

#undef CV_TOK_FN
#undef CV_TOK_INLINE
#undef CV_TOK_SKIP32
#undef CV_TOK_LINE_MASKS

}  // namespace avx2

TokenizeStatus run_sse42(const unsigned char* p, std::size_t len, Machine& s,
                         HeaderSlot* slots) noexcept {
  return sse42::run_machine(p, len, s, slots);
}

TokenizeStatus run_avx2(const unsigned char* p, std::size_t len, Machine& s,
                        HeaderSlot* slots) noexcept {
  return avx2::run_machine(p, len, s, slots);
}

}  // namespace corvale::h1::tok
