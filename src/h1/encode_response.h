// The response head encoder as the connection state calls it.
//
// H1Codec.serialize_response and H1ServerState.respond_head share this one operation. The
// caller copies the response headers first (respond_head does so under its state lock, before
// the codec lock is taken), so the operation takes only the codec lock, once.
#pragma once

#include "engine/http1/headers.h"
#include "engine/http1/response_encode.h"
#include "src/h1/codec.h"
#include "src/py/pending_error.h"
#include "src/py/python.h"

namespace corvale::h1_py {

// Encodes a response head on `c` (see h1::encode_response) and returns it as a new `bytes`.
// A status outside 100..999 is refused before the codec lock is taken.
//
// On failure returns null, sets no Python error and fills `*err`, to be raised once the caller
// has released its own locks:
// - ValueError "invalid status: invalid status code";
// - H1UserError "unsupported_status_code" or "unexpected_header";
// - ValueError "header map is full (...)" when the `connection` field cannot be added;
// - ValueError when the wall clock cannot be written as an HTTP date;
// - MemoryError when the result cannot be allocated.
// The codec's encoder, verdicts and recorded method are unchanged by every failure.
PyObject* codec_encode_response(CodecObject* c, http::HeaderFields&& fields,
                                const h1::ResponseHeadArgs& head, py::PendingError* err) noexcept;

}  // namespace corvale::h1_py
