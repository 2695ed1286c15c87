// How the HTTP/1 engine reads the few header fields that steer message framing.
//
// `Connection` (close, keep-alive), `TE` (trailers), `Transfer-Encoding` (a final chunked
// coding), `Content-Length` and `Trailer` are read as comma-separated lists. Every rule here is
// pure: it reads the stored values in place, never fails, never changes its input, and allocates
// nothing; only a caller that collects declared trailer names pays for the names it keeps.
//
// Vocabulary used by the contracts below:
// - visible text: every byte is TAB or lies in 0x20..0x7E. A value holding any other byte (every
//   byte of 0x80..0xFF included) is never looked into by the list rules.
// - element list: the value split at every ",", each element trimmed of spaces and TABs. Empty
//   elements count: "a,,b" has three elements, the empty value has one empty element.
// - token equality: same length, equal byte for byte after folding A-Z to a-z (nothing else).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/http1/headers.h"

namespace corvale::h1 {

// True when every byte of `value` is TAB or 0x20..0x7E. Works a word at a time; the outcome is
// that of the byte-by-byte rule.
bool is_visible_text(std::string_view value) noexcept;

// Walks the element list of one value, front to back. The value must be visible text for the
// list rules to apply; the walker itself only splits and trims.
class ElementWalker {
 public:
  explicit ElementWalker(std::string_view value) noexcept : rest_(value) {}
  // A walker that yields nothing.
  static ElementWalker exhausted() noexcept {
    ElementWalker w{std::string_view()};
    w.done_ = true;
    return w;
  }
  // The next trimmed element (possibly empty), or none once the list is exhausted.
  std::optional<std::string_view> next() noexcept;

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Token equality ignoring ASCII case.
bool token_eq(std::string_view a, std::string_view b) noexcept;

// True when `value` is visible text and some element of it equals `token` ignoring ASCII case.
// The empty value holds no non-empty token; "close-ish" does not hold "close".
bool connection_has_token(std::string_view value, std::string_view token) noexcept;

// True when some value of the field `lower_name`, in insertion order, passes
// connection_has_token with `token`. Values that are not visible text are passed over; an absent
// field is false. Used for `connection` ("close", "keep-alive") and `te` ("trailers").
bool field_has_token(const http::HeaderFields& headers, std::string_view lower_name,
                     std::string_view token) noexcept;

// field_has_token(headers, "connection", "close").
bool connection_any_close(const http::HeaderFields& headers) noexcept;

// True when `value` is visible text and its last element equals "chunked" ignoring ASCII case.
// "gzip, chunked" and " CHUNKED " are true; "chunked, gzip" and "chunked," are false.
bool value_ends_in_chunked(std::string_view value) noexcept;

// value_ends_in_chunked of the last `transfer-encoding` value only; false without the field.
bool is_transfer_encoding_chunked(const http::HeaderFields& headers) noexcept;

// A Content-Length value: one or more ASCII digits and nothing else (no sign, blank or comma),
// read as an unsigned 64-bit number; leading zeros allowed. None for the empty value, any other
// byte, or a number above 18446744073709551615.
std::optional<uint64_t> parse_content_length_value(std::string_view value) noexcept;

// The body length the `content-length` field declares: every element of every value must be a
// valid Content-Length value and all of them the same number. None when the field is absent, a
// value is not visible text, an element is invalid (the empty element included) or two elements
// disagree. Callers that must tell an absent field from a bad one test for the field first.
std::optional<uint64_t> parse_content_length(const http::HeaderFields& headers) noexcept;

// The trailer names one or more `Trailer` values announce, produced lazily in the order met,
// repeats included. A value that is not visible text contributes nothing; an element that is not
// a valid header name (the empty element included) is skipped. Names come out in lower case with
// standard names recognised; a name already in lower case shares the value's bytes.
class TrailerNames {
 public:
  // Over every value of the field `lower_name` of `headers`, in insertion order. `headers` must
  // outlive the walker and stay unchanged while it is used.
  TrailerNames(const http::HeaderFields& headers, std::string_view lower_name) noexcept;
  // Over one value only. `value` must outlive the walker.
  explicit TrailerNames(const http::FieldValue& value) noexcept;

  // The next declared name, or none at the end.
  std::optional<http::FieldName> next() noexcept;

 private:
  // Moves to the next value of the field; false when there is none.
  bool next_value() noexcept;

  const http::HeaderFields* headers_ = nullptr;  // null: one value only (single_)
  const http::FieldValue* single_ = nullptr;
  uint32_t entry_ = http::HeaderFields::kNone;
  uint32_t extra_ = http::HeaderFields::kNone;  // next further value of entry_
  bool started_ = false;
  const http::FieldValue* current_ = nullptr;   // the value elements_ walks
  ElementWalker elements_{std::string_view()};
};

// The declared trailer names of the `trailer` field of `headers` (see TrailerNames).
inline TrailerNames declared_trailer_names(const http::HeaderFields& headers) noexcept {
  return TrailerNames(headers, "trailer");
}

// The one `transfer-encoding: chunked` value the engine inserts wherever it adds that field:
// static bytes, not sensitive; copying it costs no allocation.
const http::FieldValue& chunked_value() noexcept;

}  // namespace corvale::h1
