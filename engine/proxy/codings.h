// The small text codings proxy settings need: percent-decoding and UTF-8 repair of the user
// information, Base64 for the Basic credentials, and the Unicode white space that a NO_PROXY
// list may carry around its entries.
#pragma once

#include <string_view>

#include "engine/base/alloc.h"

namespace corvale::proxy {

// "%" followed by two hexadecimal digits (either case) becomes that byte; any other "%" stays.
String percent_decode(std::string_view in) noexcept;

// Appends `in` to `out` as UTF-8, each maximal ill-formed subsequence (the Unicode "maximal
// subpart" practice, as Python's "replace" handler does it) replaced by U+FFFD. Returns whether
// `in` was well-formed, that is, nothing had to be replaced.
bool append_utf8_lossy(std::string_view in, String& out) noexcept;
bool is_valid_utf8(std::string_view in) noexcept;

// Appends the Base64 of `in` (RFC 4648 standard alphabet, with padding).
void append_base64(std::string_view in, String& out) noexcept;

// `s` without the Unicode White_Space characters at either end.
std::string_view trim_unicode_space(std::string_view s) noexcept;

// Equal when only the letters A to Z and a to z differ in case.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept;

}  // namespace corvale::proxy
