// Response head encoding (the server role): the status line, the header lines, the framing
// header the body needs and the Date line, written into the codec's head buffer, together with
// the body Encoder and the two verdicts the connection state reads.
//
// The head is adapted to the peer and to the keep-alive decision first (an HTTP/1.0 peer gets
// `connection: keep-alive` when the connection stays open, an HTTP/1.1 one `connection: close`
// when it does not; a `close` the caller wrote stays, for either version, and ends the
// connection), then the fields are written in map order. Fields that fix the framing
// (`content-length`, `transfer-encoding`) are checked against each other and against what the
// caller said about the body: a head that would announce one framing while the body is sent with
// another is refused rather than written. Where no field fixed the framing, the body hint does,
// and a line is added for it.
//
// Two status classes steer the framing. A response is bodiless when it answers HEAD, is a 2xx to
// CONNECT, or has a 1xx, 204 or 304 status: whatever was chosen, its encoder drops body chunks.
// It is lengthless when it is a 2xx to CONNECT or has a 1xx, 204 or 304 status: no framing line
// is added for it (a response to HEAD still carries the length the GET would have had).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/bytes.h"
#include "engine/http1/date.h"
#include "engine/http1/headers.h"
#include "engine/http1/codec.h"
#include "engine/http1/encode.h"

namespace corvale::h1 {

struct ResponseHeadArgs {
  uint16_t status = 200;
  bool keep_alive = true;
  bool http10 = false;  // the request was HTTP/1.0
  BodyHint body;
};

// Encodes a response head on `codec`, reading its recorded request method (HEAD and CONNECT
// matter), `title_case_headers` and `date_header`. `fields` is the caller's copy of the headers;
// the encoder edits it.
//
// On success (none returned) the head buffer holds the head, the retained encoder is replaced by
// the new one (its is_last set), and `response_is_last` (the connection closes after this
// response: a 101, a 2xx to CONNECT, keep-alive off, or a `connection` value holding "close") and
// `response_close_delimited` (the encoder is CloseDelimited: an unsized body for an HTTP/1.0
// peer) are set.
//
// Errors; the codec's encoder, verdicts and method stay as they were (the head buffer's contents
// are undefined):
// - InvalidStatus: a status outside 100..999; checked first, nothing is touched;
// - HeaderMapFull: the `connection` field the version step must set does not fit the map;
// - Engine, User UnsupportedStatusCode: a 1xx status other than 101;
// - Engine, User UnexpectedHeader: a `content-length` or `transfer-encoding` field after another
//   field fixed the framing, or on a 2xx to CONNECT; with `chunked` asked for, a
//   `content-length` value that is not plain digits or two different ones; with a length given,
//   a `content-length` field whose value is not that length;
// - DateUnavailable: a Date line is needed and `clock` lies outside the range of HTTP dates.
// `clock` refreshes the calling thread's Date cache (a parameter for tests).
std::optional<HeadEncodeError> encode_response(
    Codec& codec, http::HeaderFields&& fields, const ResponseHeadArgs& head,
    http::WallClock clock = http::system_wall_clock) noexcept;

// Appends a header name: as stored (lower case), or in title case, where a letter that stands
// first or follows a "-" is written upper case: "content-length" gives "Content-Length",
// "www-authenticate" "Www-Authenticate", "a--b" "A--B".
void write_header_name(std::string_view lower, bool title_case, BytesMut& out) noexcept;

// The status classes above, for a recorded method (none counts as neither HEAD nor CONNECT).
bool response_is_bodiless(const std::optional<vocab::OwnedMethod>& method,
                          uint16_t status) noexcept;
bool response_is_lengthless(const std::optional<vocab::OwnedMethod>& method,
                            uint16_t status) noexcept;

// The interim response "HTTP/1.1 100 Continue\r\n\r\n" (25 bytes).
inline constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace corvale::h1
