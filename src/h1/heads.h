// The parsed-head records H1RequestHead and H1ResponseHead, and the request parse the server
// connection state runs on its codec.
//
// Both records are final, have no constructor callable from Python, hold no lock and take no
// part in garbage collection: they hold only strings, ints and a HeaderMap, none of which can
// refer back to them. Every attribute is read-only; `method`, `target`, `headers` and
// `body_kind` return the stored objects, the other attributes build their value on each read.
// A request head's HeaderMap is made from the head's lines when `headers` is first read and
// stored then.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/http1/role.h"
#include "src/h1/codec.h"
#include "src/py/pending_error.h"
#include "src/py/python.h"

namespace corvale::h1_py {

// The H1RequestHead and H1ResponseHead types (borrowed), or null with the error set.
PyTypeObject* request_head_type() noexcept;
PyTypeObject* response_head_type() noexcept;

// What the server connection state copies from a request head besides the Python attributes.
struct RequestHeadFacts {
  h1::BodyKind body = h1::BodyKind::Empty;
  uint64_t content_length = 0;  // Empty: 0; Length: the length; Chunked: 0 (unused)
  bool is_connect = false;      // the method is CONNECT; not visible from Python
  bool keep_alive = false;
  bool expect_continue = false;
  bool is_upgrade = false;
  bool http10 = false;
  bool allow_trailers = false;
};

// The facts of `head`, which must be an H1RequestHead (made by parse_request or
// receive_request_head). Borrowed from the head: valid while the head lives.
const RequestHeadFacts& request_head_facts(PyObject* head) noexcept;
inline bool request_head_is_connect(PyObject* head) noexcept {
  return request_head_facts(head).is_connect;
}

// The outcome of parse_request.
struct RequestParse {
  enum class Status : uint8_t { Head, Incomplete, Error };
  Status status = Status::Incomplete;
  py::Ref head;             // Head: the new H1RequestHead
  py::PendingError error;   // Error: H1ParseError, or MemoryError while building the head

  bool is_head() const noexcept { return status == Status::Head; }
  bool incomplete() const noexcept { return status == Status::Incomplete; }
  bool failed() const noexcept { return status == Status::Error; }
};

// Server role: appends `data` to the codec's read buffer and parses one request head from it,
// under the codec lock taken once (h1::parse_request: the head is removed, the method
// recorded, or parse_error_status set on failure). The Python objects are built after the codec
// lock is released; the caller may hold its own state lock (the codec lock is taken inside it).
// Raises nothing: errors come back as the pending error, to be raised after the caller's locks
// are released.
RequestParse parse_request(CodecObject* codec, std::string_view data) noexcept;

// New records from engine heads (a response head's fields move into a new HeaderMap; a request
// head keeps its bytes and lines for the map it makes on first read). New reference, or null
// with the error set (MemoryError, or the type's creation error).
PyObject* new_request_head(h1::RequestHead&& head) noexcept;
PyObject* new_response_head(h1::ResponseHead&& head) noexcept;

}  // namespace corvale::h1_py
