// Internals shared by the tokenizer's scalar and vector builds; not for other callers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/http1/tokenizer.h"

namespace corvale::h1::tok {

enum Mode : uint8_t { kRequest = 0, kResponse = 1, kBlock = 2 };

// Where the machine stands; a ScanState stores one of these between calls.
enum Phase : uint8_t {
  kLead,          // skipping empty lines before the start line
  kLeadCr,        // CR of such an empty line read
  kMethod,        // inside the method
  kTarget,        // inside the request-target (or at its first byte)
  kReqVersion,    // inside the request version; `step` bytes matched (8: at the line ending)
  kRespVersion,   // inside the response version; `step` bytes matched (8: at the SP)
  kStatus,        // `step` digits of the status code read
  kStatusEnd,     // after the three digits
  kReason,        // inside the reason phrase
  kStartCr,       // CR ending the start line read
  kHdrStart,      // at the first byte of a header line (or of the final empty line)
  kName,          // inside a field name
  kOws,           // after the colon, in the whitespace before the value
  kValue,         // inside a field value
  kHdrCr,         // CR ending a header line read
  kEndCr,         // CR of the final empty line read
  kDrop,          // inside a header line being dropped
  kDropCr,        // CR ending a dropped line read
  kDone,          // complete; `pos` is the head's length
  kFailed,        // error found; `pos` is one past the offending byte
};

// Byte classes, one bit each.
inline constexpr uint8_t kClassTchar = 1;   // tchar (method, field name)
inline constexpr uint8_t kClassTarget = 2;  // %x21-7E / %x80-FF
inline constexpr uint8_t kClassValue = 4;   // HTAB / SP / %x21-7E / %x80-FF

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool sym = false;
    for (char s : {'!', '#', '$', '%', '&', '\'', '*', '+', '-', '.', '^', '_', '`', '|', '~'})
      sym = sym || c == static_cast<unsigned char>(s);
    bool visible = (c >= 0x21 && c <= 0x7E) || c >= 0x80;
    uint8_t v = 0;
    if (alnum || sym) v |= kClassTchar;
    if (visible) v |= kClassTarget;
    if (visible || c == ' ' || c == '\t') v |= kClassValue;
    t[c] = v;
  }
  return t;
}
inline constexpr std::array<uint8_t, 256> kClasses = make_classes();

// The tchar class as two nibble tables for a byte shuffle: byte b is a tchar exactly when
// kTcharLo[b & 15] & kTcharHi[b >> 4] is non-zero.
constexpr std::array<uint8_t, 16> make_tchar_lo() {
  std::array<uint8_t, 16> t{};
  for (int c = 0; c < 128; ++c)
    if (kClasses[c] & kClassTchar) t[c & 15] = static_cast<uint8_t>(t[c & 15] | (1u << (c >> 4)));
  return t;
}
constexpr std::array<uint8_t, 16> make_tchar_hi() {
  std::array<uint8_t, 16> t{};
  for (int h = 0; h < 8; ++h) t[h] = static_cast<uint8_t>(1u << h);
  return t;
}
inline constexpr std::array<uint8_t, 16> kTcharLo = make_tchar_lo();
inline constexpr std::array<uint8_t, 16> kTcharHi = make_tchar_hi();

// "HTTP/1.0" or "HTTP/1.1" in the 8 bytes at p.
inline bool version_at(const unsigned char* p) noexcept {
  return std::memcmp(p, "HTTP/1.", 7) == 0 && (p[7] == '0' || p[7] == '1');
}
// Byte `step` (0 to 7) of a version of the above.
inline bool version_byte(unsigned char c, unsigned step) noexcept {
  if (step < 7) return c == static_cast<unsigned char>("HTTP/1."[step]);
  return c == '0' || c == '1';
}

// Runs the machine from `s.phase` at `s.pos` to the end of `len` bytes at `p`, writing header
// slots only when `slots` is not null, and leaves in `s` what it found (the phase reached, the
// start-line parts, the header count, the error). `s` must be bound to a mode and not finished.
// One per implementation.
using RunFn = TokenizeStatus (*)(const unsigned char* p, std::size_t len, Machine& s,
                                 HeaderSlot* slots) noexcept;
TokenizeStatus run_scalar(const unsigned char* p, std::size_t len, Machine& s,
                          HeaderSlot* slots) noexcept;
TokenizeStatus run_sse42(const unsigned char* p, std::size_t len, Machine& s,
                         HeaderSlot* slots) noexcept;
TokenizeStatus run_avx2(const unsigned char* p, std::size_t len, Machine& s,
                        HeaderSlot* slots) noexcept;
bool cpu_has_sse42() noexcept;
bool cpu_has_avx2() noexcept;

}  // namespace corvale::h1::tok
