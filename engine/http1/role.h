// Reading message heads off a codec's read buffer, in both roles: request heads for a server
// (`parse_request`) and response heads for a client (`receive_head`).
//
// Theory of operation. The caller appends what it received and asks for a head. The head
// tokenizer runs over the whole read buffer, resuming from the codec's `scan` state so that a
// head arriving in many small pieces is examined once, not once per piece. When a head is
// complete it is split off the front of the read buffer as one shared slice; header lines,
// header values, an extension method and the request-target all refer into that slice, so
// nothing of the head is copied (a header name sent with capitals is copied in lower case when
// it is filed into a map). The exception is a head that fills only a small part of its
// read block (a small head read together with a large body): it is copied out, since the slice
// would keep the whole block alive as long as the head lives. What stays buffered is the start
// of the body or of the next message. The head's framing facts (body kind and length,
// keep-alive, upgrade, ...) are decided here from the header lines, once, in the order the rules
// below list them; a request head files its lines into a header map only when asked to
// (RequestHead::fields), a response head files them while it is parsed.
//
// Both functions work on the codec's state and take no lock: the owner serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/bytes.h"
#include "engine/http1/error.h"
#include "engine/http1/headers.h"
#include "engine/http1/codec.h"
#include "engine/http1/tokenizer.h"
#include "engine/vocab/method.h"
#include "engine/vocab/uri.h"

namespace corvale::h1 {

// How a message body is delimited, as the body decoder knows it.
enum class BodyKind : uint8_t { Empty, Length, Chunked, Close };

// "empty", "length", "chunked" or "close".
std::string_view body_kind_name(BodyKind k) noexcept;

// Limits of the request parser.
inline constexpr std::size_t kMaxRequestTarget = 65534;     // longer: uri_too_long
inline constexpr std::size_t kMaxHeaderName = 65535;        // longer: too_large
// A Content-Length at or above this is refused (too_large), in both roles.
inline constexpr uint64_t kContentLengthLimit = 18446744073709551614ull;
// Header slots of the response parser, whatever the codec's configuration.
inline constexpr std::size_t kResponseHeaderSlots = 100;
// The HTTP/2 client connection preface.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A parsed request head. Every view refers into `head`, which this object keeps alive.
//
// The header lines are kept as the tokenizer found them, as offsets into `head`, and filed into
// a header map only when someone asks for one (`fields()`): a server that answers from the
// method, the target and the framing facts never pays for names being folded, recognised and
// hashed. The framing facts below are decided from the lines themselves while parsing.
struct RequestHead {
  Bytes head;                // the request line, the header lines and the empty line
  vocab::OwnedMethod method;  // an extension method's text shares `head`
  vocab::UriText target;     // the request-target's text form (see parse_request step 12)
  // The header lines that go into the map, in received order: every line of the head except
  // those the framing rules leave out (a repeated or overridden Content-Length).
  Vec<HeaderSlot> lines;
  BodyKind body = BodyKind::Empty;
  uint64_t content_length = 0;  // Empty: 0; Length: the length; Chunked: unused
  bool is_connect = false;
  bool keep_alive = false;
  bool expect_continue = false;
  bool is_upgrade = false;
  bool http10 = false;
  bool allow_trailers = false;

  // A new header map of the lines (file_header_lines). Each call builds a fresh map.
  http::HeaderFields fields() const noexcept;
};

// A new header map of the `lines` of a request head parse_request returned, `head` being that
// head's bytes: names folded to lower case (standard names recognised), values sharing `head`,
// several lines of one name grouped under it, in received order.
http::HeaderFields file_header_lines(const Bytes& head, const Vec<HeaderSlot>& lines) noexcept;

// A parsed final response head.
struct ResponseHead {
  uint16_t status = 0;
  http::HeaderFields fields;  // values share the head's bytes
  BodyKind body = BodyKind::Empty;
  uint64_t content_length = 0;  // Empty: 0; Length: the length; Chunked, Close: unused
  bool keep_alive = false;
  bool is_upgrade = false;
  bool http10 = false;
  bool wants_keep_alive = false;
};

enum class HeadStatus : uint8_t { Complete, Incomplete, Failed };

// The outcome of one parse call: `head` when Complete, `error` (kind Parse) when Failed.
template <class Head>
struct HeadOutcome {
  HeadStatus status = HeadStatus::Incomplete;
  Head head;
  std::optional<H1EngineError> error;

  bool complete() const noexcept { return status == HeadStatus::Complete; }
  bool incomplete() const noexcept { return status == HeadStatus::Incomplete; }
  bool failed() const noexcept { return status == HeadStatus::Failed; }
};

// Server role: appends `data` to the read buffer and reads one request head from its front.
//
// Incomplete: no complete head is buffered yet (also an empty buffer, and a buffer that is a
//   proper prefix of the HTTP/2 preface); only the read buffer changed.
// Complete: the head is removed from the read buffer; the method is recorded in the codec and
//   its trailers-allowed flag set from the head's `TE`; parse_error_status is left alone.
// Failed: a Parse error with one of these kinds, and parse_error_status set to the status of
//   the automatic answer (400, 414, 431, or none):
//   - too_large (431): more header lines than `max_headers` slots (100 when unset); no complete
//     head within max_buf_size buffered bytes; a header name above kMaxHeaderName bytes; a
//     Content-Length at or above kContentLengthLimit; more distinct names than a header map
//     holds.
//   - uri_too_long (414): a request-target above kMaxRequestTarget bytes.
//   - method (400): a bad method token; uri (400): a bad byte in or after the request-target, or
//     a target the URI parser refuses; version (400): not HTTP/1.0 or HTTP/1.1.
//   - header_token (400): a bad header name, value or line ending (unless
//     `ignore_invalid_headers` drops the line); header_content_length_invalid (400): a
//     Content-Length that is not plain digits, is empty, overflows, or differs from an earlier
//     one; header_transfer_encoding_unexpected (400): Transfer-Encoding on HTTP/1.0;
//     header_transfer_encoding_invalid (400): Transfer-Encoding whose last line does not end in
//     chunked.
//   - version_h2 (none): any failure found before the head is split off while the buffer starts
//     with the HTTP/2 preface (a failure found later is judged by the head alone: the bytes
//     after it are its body).
//   - internal (none): a header name the header-name rule refuses after the tokenizer took it.
//   Failures found before the head is split off (the tokenizer's, the buffer cap, target
//   length, method, name length) leave the buffer as it was; later ones leave the head removed.
//
// Keep-alive: HTTP/1.1 keeps the connection, HTTP/1.0 only with a `keep-alive` connection
// token; a `close` token in any `connection` line ends it whatever else is said, and so does a
// head carrying both Content-Length and Transfer-Encoding.
HeadOutcome<RequestHead> parse_request(Codec& codec, std::string_view data) noexcept;

// Client role: appends `data` to the read buffer and reads the response head from its front,
// dropping informational (1xx other than 101) heads on the way. Framing is judged with the
// method the codec recorded for the request, and `wants_keep_alive` with its
// request_connection_close flag; neither is changed.
//
// Incomplete: no final head yet (informational heads found so far are consumed).
// Complete: the final head is removed; what follows stays buffered.
// Failed (the failed head's bytes stay buffered):
//   - header_token: a bad header name, value, line ending or token;
//   - status: a bad status code, or one below 100;
//   - version: not HTTP/1.0 or HTTP/1.1;
//   - too_large: more than kResponseHeaderSlots header lines; no complete head within
//     max_buf_size buffered bytes; a Content-Length at or above kContentLengthLimit;
//   - header_transfer_encoding_unexpected: Transfer-Encoding on an HTTP/1.0 response that
//     carries a body;
//   - header_content_length_invalid: a Content-Length that is not one valid number;
//   - internal: a header name the header-name rule refuses after the tokenizer took it.
//
// Framing, first rule that applies: 101 -> empty, upgrade; 1xx -> skipped; 204, 304 -> empty;
// request HEAD -> empty; request CONNECT with 2xx -> empty, upgrade; Transfer-Encoding ->
// chunked when its last value ends in chunked, else close-delimited (HTTP/1.0: refused);
// a valid Content-Length n -> length n (empty for 0); an invalid one -> refused; otherwise
// close-delimited. Keep-alive as for requests; never on an upgrade. A Content-Length beside a
// Transfer-Encoding that framed the body is removed from the fields and the connection is not
// kept, as for requests.
HeadOutcome<ResponseHead> receive_head(Codec& codec, std::string_view data) noexcept;

// Exposed for tests: the status of the automatic answer to a refused request head of kind `k`
// (400, 414, 431), or none.
std::optional<uint16_t> parse_error_status_for(H1ParseKind k) noexcept;

}  // namespace corvale::h1
