/*
 * Converts the text of proxy settings between forms: percent escapes to bytes, arbitrary bytes to
 * well-formed UTF-8, and bytes to Base64, with trimming and ASCII case folding beside them. The
 * functions share constant tables but no mutable state, and the appending ones leave what the
 * output already holds in place. Repair and validation walk the input with the same step function,
 * so they agree on what is well-formed. Trimming removes one space character at a time until a
 * helper reports zero bytes.
 */
#include "engine/proxy/codings.h"

#include <cstddef>
#include <cstdint>

namespace corvale::proxy {

namespace {

int hex_digit(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 maps 'A' to 'F' onto 'a' to 'f' (0x41 becomes 0x61), and no byte but those
  // twelve letters lands in that range.
  c = static_cast<unsigned char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Length of the well-formed sequence at `p[0..n)` (ok set), or of its maximal ill-formed
// subpart (ok cleared): at least one byte either way. The second byte's range depends on the
// lead byte so that overlong forms, surrogates and code points above U+10FFFF are refused
// after the fewest bytes.
std::size_t utf8_step(const unsigned char* p, std::size_t n, bool& ok) noexcept {
  unsigned char b0 = p[0];
  ok = true;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms. They fall to the last
  // branch with stray continuation bytes and F5 to FF, each refused as a single byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ok = false;
    return 1;
  }
  std::size_t got = 0;
  // For E2 82 41, `need` is 2; 82 is taken and 41 stops the loop, so the result is 2 with `ok`
  // cleared, and 41 is read afresh by the next call. Input that ends early stops the loop in the
  // same way.
  while (got < need && 1 + got < n) {
    unsigned char b = p[1 + got];
    if (b < lo || b > hi) break;
    // The narrowed range holds for the second byte only. Without this reset, F0 90 80 80 would be
    // refused at its third byte.
    lo = 0x80;
    hi = 0xBF;
    ++got;
  }
  ok = got == need;
  return 1 + got;
}

// The White_Space characters above ASCII, as UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the one space character at the front, or 0 when there is none, which is what ends
// the loop in trim_unicode_space.
std::size_t leading_space(std::string_view s) noexcept {
  if (s.empty()) return 0;
  if (ascii_space(static_cast<unsigned char>(s[0]))) return 1;
  for (std::string_view w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t trailing_space(std::string_view s) noexcept {
  if (s.empty()) return 0;
  if (ascii_space(static_cast<unsigned char>(s.back()))) return 1;
  for (std::string_view w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

}  // namespace

String percent_decode(std::string_view in) noexcept {
  String out;
  // Decoding never lengthens the text, so this capacity is enough.
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    int h = -1, l = -1;
    // Both digits must lie inside the input, so a "%4" at the very end is copied as it stands.
    if (in[i] == '%' && in.size() - i >= 3) {
      h = hex_digit(static_cast<unsigned char>(in[i + 1]));
      l = hex_digit(static_cast<unsigned char>(in[i + 2]));
    }
    if (h >= 0 && l >= 0) {
      out.push_back(static_cast<char>(h * 16 + l));
      // Skips the two digits; the loop's own increment passes the "%". Output is not decoded
      // again: "%2541" gives "%41".
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool append_utf8_lossy(std::string_view in, String& out) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  bool all_ok = true;
  std::size_t i = 0;
  while (i < in.size()) {
    bool ok;
    // A step takes at least one byte and at most what is left, so the loop ends exactly at the end
    // of the input.
    std::size_t len = utf8_step(p + i, in.size() - i, ok);
    if (ok) {
      out.append(in.data() + i, len);
    } else {
      out.append("\xEF\xBF\xBD");
      all_ok = false;
    }
    i += len;
  }
  return all_ok;
}

bool is_valid_utf8(std::string_view in) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  while (i < in.size()) {
    bool ok;
    i += utf8_step(p + i, in.size() - i, ok);
    if (!ok) return false;
  }
  return true;
}

void append_base64(std::string_view in, String& out) noexcept {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  // Every started group of three bytes gives four characters: 4 input bytes need 6 / 3 * 4 = 8.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  for (; n - i >= 3; i += 3) {
    // "Man" is 0x4D616E, which splits into the six-bit values 19, 22, 5 and 46, giving "TWFu".
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A lone byte fills two characters, the low four bits of the second being zero: "M" gives
  // "TQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

// The result points into the memory of `s`. Text made only of white space ends up empty, for which
// both helpers return 0.
std::string_view trim_unicode_space(std::string_view s) noexcept {
  while (std::size_t k = leading_space(s)) s.remove_prefix(k);
  while (std::size_t k = trailing_space(s)) s.remove_suffix(k);
  return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only A to Z are folded, so bytes of multi-byte characters must be identical to compare
    // equal.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace corvale::proxy
