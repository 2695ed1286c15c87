/*
 * Checks HTTP status codes and looks up their reason phrases. The parse of three digits ends in
 * from_u16, the one place here that builds a StatusCode, so a code parsed from text and one given
 * as a number pass the same range check. The phrase lookup is a binary search over a sorted static
 * table, and the views it returns refer to string literals.
 */
#include "engine/vocab/status.h"

namespace corvale::vocab {

namespace {

struct Phrase {
  uint16_t code;
  std::string_view text;
};

// RFC 9110 section 15 names, and the other codes of the IANA status code registry in common use
// (WebDAV, early hints, 418 of RFC 2324, RFC 6585, RFC 7725). Sorted by code.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// Binary search over the half-open range [lo, hi), so the table must stay sorted, with no code
// twice. For 404 it probes 409, 301, 401, 405, 403 and then 404. An unlisted code such as 299
// empties the range and gives none.
std::optional<std::string_view> canonical_reason(uint16_t code) noexcept {
  std::size_t lo = 0, hi = sizeof(kPhrases) / sizeof(kPhrases[0]);
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (kPhrases[mid].code < code) {
      lo = mid + 1;
    } else if (kPhrases[mid].code > code) {
      hi = mid;
    } else {
      return kPhrases[mid].text;
    }
  }
  return std::nullopt;
}

// This range is what lets digits() write exactly three characters.
std::optional<StatusCode> StatusCode::from_u16(uint16_t code) noexcept {
  if (code < 100 || code > 999) return std::nullopt;
  return StatusCode(code);
}

// Three digits give at most 999, which fits the uint16_t. "099" passes the digit test but gives
// 99, which from_u16 refuses.
std::optional<StatusCode> StatusCode::parse(std::string_view d) noexcept {
  if (d.size() != 3) return std::nullopt;
  uint16_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    v = static_cast<uint16_t>(v * 10 + (c - '0'));
  }
  return from_u16(v);
}

std::optional<std::string_view> StatusCode::canonical_reason() const noexcept {
  // The qualifier is needed: inside the class the plain name finds this member, which takes no
  // argument.
  return vocab::canonical_reason(code_);
}

// Writes three characters and no terminator. For 404: 404 / 100 = 4, 40 % 10 = 0, 404 % 10 = 4.
void StatusCode::digits(char out[3]) const noexcept {
  out[0] = static_cast<char>('0' + code_ / 100);
  out[1] = static_cast<char>('0' + code_ / 10 % 10);
  out[2] = static_cast<char>('0' + code_ % 10);
}

}  // namespace corvale::vocab
