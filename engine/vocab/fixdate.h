// IMF-fixdate rendering (RFC 9110 section 5.6.7): "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvale::vocab {

inline constexpr std::size_t kImfFixdateLen = 29;
// 9999-12-31T23:59:59Z, the last second a four-digit year can show.
inline constexpr int64_t kMaxFixdateSeconds = 253402300799;

// Writes the IMF-fixdate of `seconds` since 1970-01-01T00:00:00Z into `out` (exactly 29 bytes,
// US-ASCII, no terminator) and returns true. Returns false, writing nothing, for a time before
// 1970 or after kMaxFixdateSeconds. Does not allocate.
bool format_imf_fixdate(int64_t seconds, char (&out)[kImfFixdateLen]) noexcept;

}  // namespace corvale::vocab
