// Request head encoding (the client role): the request line and the header lines, written into
// the codec's head buffer, with the body framing chosen from the fields and what the caller said
// about the body.
//
// The caller's copy of the headers is edited first, then written as it stands: `connection` is
// adapted to the version and to the close intent, and the framing fields are made to agree with
// the one framing the body will use. Whenever the body goes chunked, no `content-length` field
// is left beside `transfer-encoding`, so a peer cannot read two lengths into one head. No `Host`
// field is added and the target is not rewritten: both are the caller's choice.
//
// Framing, first match wins (a valid length is the one parse_content_length reads from the
// fields; "set content-length" replaces its values by one, or adds the field last):
//   1. no body:                    drop transfer-encoding; Length(valid length, or 0)
//   2. HTTP/1.0 with a body:       drop transfer-encoding; Length(valid length), else with a
//                                  known length n set content-length and Length(n), else no body
//                                  can be carried (Length(0), chunks dropped)
//   3. transfer-encoding present:  append ", chunked" to its last value unless it ends in
//                                  chunked; drop content-length; Chunked
//   4. a valid length:             Length(valid length)
//   5. unknown length:             GET, HEAD, CONNECT carry no body (Length(0), chunks dropped);
//                                  any other method: drop content-length, add
//                                  `transfer-encoding: chunked`; Chunked
//   6. known length n:             set content-length; Length(n)
// A chunked encoder carries the names declared by the `trailer` field, when there are any.
#pragma once

#include <optional>

#include "engine/http1/headers.h"
#include "engine/http1/codec.h"
#include "engine/http1/encode.h"
#include "engine/vocab/method.h"
#include "engine/vocab/uri.h"

namespace corvale::h1 {

struct RequestHeadArgs {
  bool http10 = false;
  BodyHint body;
};

// Encodes a request head on `codec`: the method text, the target's standard text form, the
// version, every field of `fields` after the edits above (names in lower case; title case never
// applies to requests), and the empty line. `fields` is the caller's copy; the encoder edits it.
// `method` and `target` may be views of the caller's text: the codec keeps its own copy of what
// it records.
//
// On success (none returned) the head buffer holds the head, and the codec records the method,
// the new encoder (is_last false, replacing a retained one) and `request_connection_close` (a
// `connection` value of the caller's fields held "close").
//
// Errors: HeaderMapFull when a field the encoder must add or set (`connection`, `content-length`,
// `transfer-encoding`) does not fit the map; the codec's state then stays as it was (the head
// buffer's contents are undefined).
std::optional<HeadEncodeError> encode_request(Codec& codec, const vocab::Method& method,
                                              const vocab::Uri& target, http::HeaderFields&& fields,
                                              const RequestHeadArgs& head) noexcept;

}  // namespace corvale::h1
