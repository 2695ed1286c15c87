// Outbound header blocks: the HEADERS record for a request, a response or a trailer block, and
// the check of an outbound header map for the fields HTTP/2 forbids (RFC 9113 section 8.2.2).
//
// The builders turn the caller's arguments into the pseudo-headers of RFC 9113 section 8.3 and
// refuse what cannot be sent; the record is then HPACK-encoded and framed by frame_encoder.h.
// `fields` is always the caller's copy: a refusal leaves the caller's own map untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/alloc.h"
#include "engine/http1/date.h"
#include "engine/http1/headers.h"
#include "engine/http2/error.h"
#include "engine/http2/hpack_table.h"
#include "engine/http2/stream_id.h"
#include "engine/vocab/uri.h"

namespace corvale::h2 {

// Why an outbound operation (a head builder or a frame encoder) refused its arguments. Nothing
// was written or changed. user_kind() tells the errors that are H2UserError in Python; every
// other kind is a ValueError with message(), except HeaderMapFull, which is the header map's
// own full-map error.
struct OutboundError {
  enum class Kind : uint8_t {
    StreamIdTooLarge,        // "invalid stream ID -- MSB is set" (a stream id of 2^31 or more)
    PayloadTooBig,           // user error payload_too_big:
                             //   "DATA payload {value} exceeds SETTINGS_MAX_FRAME_SIZE {limit}"
    PingPayloadSize,         // "ping payload must be exactly 8 bytes"
    DebugDataTooLong,        // "GOAWAY debug data of {value} bytes exceeds {limit}"
    MaxFrameSizeRange,       // "max_frame_size must be in [16384, 16777215], got {value}"
    InitialWindowSizeRange,  // "initial_window_size must be <= 2147483647, got {value}"
    InvalidMethod,           // "invalid method: invalid HTTP method"
    InvalidUrl,              // "invalid url: {uri_error_text(uri_error)}"
    BareTarget,              // "request target is a bare path but the connection has no
                             //  authority; pass authority=... to H2Connection or use an
                             //  absolute-URL target"
    InvalidStatus,           // "invalid status: invalid status code"
    HeaderMapFull,           // the header map's full-map error (message() gives its text)
    DateUnavailable,         // http::kDateOutOfRangeText
    MalformedHeaders,        // user error malformed_headers: "malformed headers"
  };
  Kind kind;
  uint64_t value = 0;  // PayloadTooBig, DebugDataTooLong: the length; the Range kinds: the value
  uint64_t limit = 0;  // PayloadTooBig, DebugDataTooLong: the limit
  vocab::UriError uri_error = vocab::UriError::Empty;  // InvalidUrl

  static OutboundError of(Kind k) noexcept { return OutboundError{k}; }

  // PayloadTooBig and MalformedHeaders are H2UserError of that kind; none for the others.
  std::optional<UserErrorKind> user_kind() const noexcept;
  String message() const noexcept;
};

// One outbound header block, consumed by encode_headers_frame.
struct HeadersFrame {
  StreamId stream_id = 0;  // below 2^31
  uint8_t flags = 0;       // END_HEADERS always; END_STREAM when asked
  hpack::PseudoHeaders pseudo;
  http::HeaderFields fields;
};

// A request head. In this order (the first failure ends the call):
//  1. `method` parsed as a method (case-sensitive; "get" is an extension method): InvalidMethod.
//  2. `target` parsed as a URI (absolute, origin, "*" or authority form): InvalidUrl.
//  3. A target with a scheme and an authority gives both, and `scheme`/`authority` are ignored.
//  4. Otherwise both arguments are needed (BareTarget): the scheme checked as a URI scheme, the
//     authority as a URI authority, and the target read again as a path and query ("*", or text
//     starting with "/", "?" or "#"); each refusal is InvalidUrl with the parser's reason.
//  5. Pseudo-headers: `:method`; for CONNECT only `:authority` besides it; else `:scheme`
//     ("http"/"https" or the scheme as written), `:path` (the path, "/" when it is empty, then
//     "?" and the query when there is one: "http://h?q" gives "/?q"), `:authority`.
//     `:authority` is the authority without user information: everything up to and including
//     its last "@" is left out, so credentials in a URL never reach the origin in clear.
//  6. The stream id must be below 2^31 (StreamIdTooLarge).
// On success `*out` holds the record with flags `flags | END_HEADERS` and `fields`.
std::optional<OutboundError> build_request_headers(
    uint64_t stream_id, std::string_view method, std::string_view target,
    http::HeaderFields&& fields, uint8_t flags, std::optional<std::string_view> scheme,
    std::optional<std::string_view> authority, HeadersFrame* out) noexcept;

// A response head: the status must be 100..999 (InvalidStatus). With `auto_date`: a map already
// holding its maximum number of names is HeaderMapFull (whether or not it has `date`); a map
// without `date` gets one with the calling thread's Date value as its last name
// (DateUnavailable when `clock` cannot be rendered); a `date` already present is kept. Then the
// stream id check. The record has `:status` only and flags `flags | END_HEADERS`.
std::optional<OutboundError> build_response_headers(
    uint64_t stream_id, uint32_t status, http::HeaderFields&& fields, uint8_t flags,
    bool auto_date, HeadersFrame* out, http::WallClock clock = http::system_wall_clock) noexcept;

// A trailer block: the stream id check, then a record with flags END_STREAM | END_HEADERS, no
// pseudo-headers and `fields`.
std::optional<OutboundError> build_trailers(uint64_t stream_id, http::HeaderFields&& fields,
                                            HeadersFrame* out) noexcept;

// MalformedHeaders when `fields` holds connection, transfer-encoding, upgrade, keep-alive or
// proxy-connection, or a `te` value other than exactly "trailers" (every value compared, byte for
// byte). Reads the fields only.
std::optional<OutboundError> check_connection_headers(const http::HeaderFields& fields) noexcept;

}  // namespace corvale::h2
