// Header-name vocabulary: the token-character class and the table of standard header names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

// Index of `lower` (already lower case) in kStandardHeaders, or -1.
int standard_header_index(std::string_view lower) noexcept;

}  // namespace corvale::vocab
