// H1Codec: request and response head encoding and body framing.
//
// Every method converts its arguments first, takes the codec lock once and builds its result
// after releasing it wherever the result does not depend on the codec's buffers: a framed chunk
// refers only to the caller's own (immutable) bytes. A head is copied out of the head buffer
// while the lock is held, since the next head reuses that buffer.
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "engine/http1/date.h"
#include "engine/http1/encode.h"
#include "engine/http1/header_rules.h"
#include "engine/http1/request_encode.h"
#include "engine/http1/response_encode.h"
#include "engine/vocab/method.h"
#include "engine/vocab/status.h"
#include "engine/vocab/uri.h"
#include "src/errors/errors.h"
#include "src/h1/codec.h"
#include "src/h1/encode_response.h"
#include "src/http/header_map.h"
#include "src/py/args.h"
#include "src/py/methods.h"
#include "src/py/once.h"
#include "src/py/results.h"

namespace corvale::h1_py {

using h1::EncodedChunk;
using h1::Encoder;
using h1::H1EngineError;
using py::LockGuard;
using py::PendingError;

namespace {

constexpr const char kNoRequestInFlight[] = "serialize_data with no request in flight";
constexpr const char kSizeOverflow[] = "bytes size does not fit Py_ssize_t";

py::OnceCell last_chunk_cell;

// The one shared "0\r\n\r\n" object; a new reference, or null with the error set.
PyObject* last_chunk_bytes() {
  // The cell keeps its own reference, so callers get an additional one. Py_XNewRef passes a null
  // through when the creation failed.
  PyObject* b = last_chunk_cell.get([] {
    return PyBytes_FromStringAndSize(h1::kLastChunk.data(),
                                     static_cast<Py_ssize_t>(h1::kLastChunk.size()));
  });
  return Py_XNewRef(b);
}

using py::bytes_of;

// A new bytes object of exactly `n` bytes to be filled by the caller, or null with the error set.
PyObject* bytes_of_size(std::size_t n, unsigned char** data) {
  // This also catches the SIZE_MAX that add_sat returns for an overflowing sum, so both cases end
  // in the same OverflowError.
  if (n > static_cast<std::size_t>(std::numeric_limits<Py_ssize_t>::max())) {
    PyErr_SetString(PyExc_OverflowError, kSizeOverflow);
    return nullptr;
  }
  // A null source gives a bytes object with uninitialised contents, which may be written until it
  // is shared. On failure *data stays unset, so callers test the result before they use the
  // pointer.
  PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (b) *data = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(b));
  return b;
}

// The bytes a framed output stands for: b"" for nothing, the shared object for the last chunk,
// else one new object of the exact size.
PyObject* chunk_to_bytes(const EncodedChunk& c) {
  // The chunk may still refer to the caller's body bytes, so this has to run while the call's
  // arguments are alive.
  switch (c.kind()) {
    case EncodedChunk::Kind::Nothing:
      return bytes_of({});
    case EncodedChunk::Kind::LastChunk:
      return last_chunk_bytes();
    // The remaining kinds carry content: the size is asked first and flatten then writes straight
    // into the new object, so the body is copied once.
    default: {
      unsigned char* p;
      PyObject* b = bytes_of_size(c.size(), &p);
      if (b) c.flatten(p);
      return b;
    }
  }
}

// Clamps in place of wrapping. SIZE_MAX - 1 plus 3 would wrap to 1, and the copies that follow
// would overrun a one-byte object; the clamped value is refused by bytes_of_size.
std::size_t add_sat(std::size_t a, std::size_t b) {
  std::size_t s;
  return __builtin_add_overflow(a, b, &s) ? SIZE_MAX : s;
}

PyObject* raise_engine(const H1EngineError& e) { return errors::h1_error_to_py(e).raise(); }

// The Encoder out of the slot, leaving it empty.
std::optional<Encoder> take_encoder(h1::Codec& codec) {
  // Moving from an optional leaves it engaged with a moved-from value, so the reset is what makes
  // the slot read as empty. Without it a second serialize_end would find an encoder and end the
  // body again. The caller holds the codec lock.
  std::optional<Encoder> e(std::move(codec.encoder));
  codec.encoder.reset();
  return e;
}

// The head buffer as a new bytes object; on failure the interpreter's error is captured.
PyObject* head_to_bytes(const h1::Codec& codec, PendingError* err) {
  // Must run under the codec lock. The error is moved out of the interpreter into err, so the
  // caller can raise it once the lock is released.
  PyObject* b = bytes_of(codec.head_buf.view());
  if (b == nullptr) *err = PendingError::fetch();
  return b;
}

// Builds the error without setting it in the interpreter, which lets it be made under the codec
// lock and raised later. The engine field is read for Kind::Engine alone; the return after the
// switch serves a kind that the cases do not list.
PendingError head_error_to_py(const h1::HeadEncodeError& e) {
  using Kind = h1::HeadEncodeError::Kind;
  switch (e.kind) {
    case Kind::InvalidStatus:
      return PendingError::value_error("invalid status: invalid status code");
    case Kind::HeaderMapFull:
      return http_py::header_map_full_error();
    case Kind::DateUnavailable:
      return PendingError::value_error(http::kDateOutOfRangeText);
    case Kind::Engine:
      return errors::h1_error_to_py(*e.engine);
  }
  return PendingError::value_error("head encoding failed");
}

// An omitted argument counts as success and leaves *out as it was, which is how the defaults in
// the head argument structs survive.
bool opt_bool(PyObject* o, bool* out, const char* param) {
  return o == nullptr || py::arg_bool(o, out, param);
}

// ---- body framing ------------------------------------------------------------------------------

const py::Param kChunkParam[] = {{"chunk", true}};
const py::Signature kDataSig("H1Codec.serialize_data()", kChunkParam);

// Has three outcomes: the caller's own object when framing adds nothing, the caller's object for
// an empty chunk, or a new bytes object with the framing around the data. The encoder stays in the
// slot, so what it counts carries over to the next chunk.
PyObject* m_serialize_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* a[1];
  std::string_view data;
  if (!py::parse_fastcall(kDataSig, args, nargs, kwnames, a) ||
      !py::arg_bytes(a[0], &data, "chunk"))
    return nullptr;
  // In chunked coding a chunk of size zero marks the end of the body, so an empty chunk must not
  // be framed. The return comes before the encoder is looked at, so an empty chunk is accepted
  // with no request in flight too.
  if (data.empty()) return Py_NewRef(a[0]);
  CodecObject* c = as_codec(self);
  EncodedChunk out;
  std::optional<H1EngineError> err;
  {
    LockGuard g(c->lock);
    if (!c->codec.encoder) {
      // The lock is given up before the interpreter's error is set.
      g.unlock();
      PyErr_SetString(PyExc_ValueError, kNoRequestInFlight);
      return nullptr;
    }
    // In chunked coding the 5 bytes "hello" become "5\r\nhello\r\n", 10 bytes in all.
    err = h1::encode_body_chunk(*c->codec.encoder, data, &out);
  }
  if (err) return raise_engine(*err);
  // Exact means that the output equals the input, so a new reference to the argument replaces a
  // copy.
  if (out.kind() == EncodedChunk::Kind::Exact) return Py_NewRef(a[0]);
  return chunk_to_bytes(out);
}

// The encoder is taken under the lock and finished outside it, since by then it is a local value.
// The slot is empty afterwards even if finishing fails: with content_length=10 and 4 bytes written
// the first call raises and a second one returns b"".
PyObject* m_serialize_end(PyObject* self, PyObject*) {
  CodecObject* c = as_codec(self);
  std::optional<Encoder> enc;
  {
    LockGuard g(c->lock);
    enc = take_encoder(c->codec);
  }
  if (!enc) return bytes_of({});
  EncodedChunk out;
  if (auto err = h1::finish_body_encoding(std::move(*enc), &out)) return raise_engine(*err);
  return chunk_to_bytes(out);
}

// Ends the body of a taken encoder, with the trailers when given and allowed. Runs under the
// codec lock; the trailer map's lock is taken inside it.
std::optional<H1EngineError> end_body(Encoder&& enc, http_py::HeaderMapObject* trailers,
                                      bool trailers_allowed, EncodedChunk* out) {
  // Trailers that are not allowed are dropped without an error, and the body gets its plain
  // ending.
  if (trailers == nullptr || !trailers_allowed)
    return h1::finish_body_encoding(std::move(enc), out);
  // Read in place under the map's lock: the kept lines are copied out, the map is not.
  http_py::ReadFields f(trailers);
  // The reader f has to stay in scope until this call returns, since the fields are read through
  // it and not from a copy.
  return h1::encode_chunked_trailers(std::move(enc), *f, out);
}

const py::Param kTrailersParam[] = {{"trailers", true}};
const py::Signature kTrailersSig("H1Codec.serialize_trailers()", kTrailersParam);

PyObject* m_serialize_trailers(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_fastcall(kTrailersSig, args, nargs, kwnames, a)) return nullptr;
  // The map is resolved before the encoder is taken, so a wrong argument leaves the body open and
  // the caller can still end it.
  http_py::HeaderMapObject* map = http_py::extract_header_map(a[0], "trailers");
  if (map == nullptr) return nullptr;
  CodecObject* c = as_codec(self);
  EncodedChunk out;
  std::optional<H1EngineError> err;
  {
    LockGuard g(c->lock);
    std::optional<Encoder> enc = take_encoder(c->codec);
    if (!enc) {
      g.unlock();
      return bytes_of({});
    }
    // The order is codec lock first, map lock second. Code that needs both has to keep that order,
    // or two threads could each wait for the lock the other holds.
    err = end_body(std::move(*enc), map, c->codec.trailers_allowed, &out);
  }
  if (err) return raise_engine(*err);
  return chunk_to_bytes(out);
}

// Leaving out body or trailers and passing None mean the same: the body stays an empty view and
// the trailers stay null.
const py::Param kHeadBodyParams[] = {{"head", true}, {"body", false}, {"trailers", false}};
const py::Signature kHeadBodySig("H1Codec.serialize_head_and_body()", kHeadBodyParams);

// Does the work of serialize_data and then serialize_end or serialize_trailers under one hold of
// the lock, so no other thread can frame a chunk in between. The head is expected to come from the
// preceding head encoding, which fixed the framing used here.
PyObject* m_serialize_head_and_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  PyObject* a[3];
  std::string_view head, body;
  http_py::HeaderMapObject* trailers = nullptr;
  if (!py::parse_fastcall(kHeadBodySig, args, nargs, kwnames, a) ||
      !py::arg_bytes(a[0], &head, "head"))
    return nullptr;
  if (a[1] && a[1] != Py_None && !py::arg_bytes(a[1], &body, "body")) return nullptr;
  if (a[2] && a[2] != Py_None) {
    trailers = http_py::extract_header_map(a[2], "trailers");
    if (trailers == nullptr) return nullptr;
  }
  CodecObject* c = as_codec(self);
  EncodedChunk framed, end;
  std::optional<H1EngineError> err;
  {
    LockGuard g(c->lock);
    h1::Codec& codec = c->codec;
    if (codec.encoder) {
      // A body that does not fit the declared length is refused before the encoder is taken,
      // so the call changes nothing.
      if (!body.empty()) err = h1::encode_body_chunk(*codec.encoder, body, &framed);
      if (!err) {
        // From here on a failure has used up the encoder. With content_length=10, a body of 12
        // bytes is refused above and the encoder stays in the slot; a body of 4 passes there,
        // fails in end_body and leaves the slot empty.
        std::optional<Encoder> enc = take_encoder(codec);
        err = end_body(std::move(*enc), trailers, codec.trailers_allowed, &end);
      }
    }
  }
  if (err) return raise_engine(*err);
  // The exact size is needed up front because the result is one object filled in place. A 40-byte
  // head with the body "hello" in chunked coding and no trailers takes 40 + 10 + 5 = 55 bytes.
  std::size_t n = add_sat(add_sat(head.size(), framed.size()), end.size());
  unsigned char* p;
  PyObject* r = bytes_of_size(n, &p);
  if (r == nullptr) return nullptr;
  std::memcpy(p, head.data(), head.size());
  // The inner call runs first: it writes the framed body behind the head and returns the position
  // after it, where the end of the body goes.
  end.flatten(framed.flatten(p + head.size()));
  return r;
}

// ---- response heads ----------------------------------------------------------------------------

const py::Param kResponseParams[] = {
    {"status", true},
    {"headers", false},
    {"keep_alive", false, true},
    {"http10", false, true},
    {"content_length", false, true},
    {"chunked", false, true},
};
const py::Signature kResponseSig("H1Codec.serialize_response()", kResponseParams);

// Converts the Python arguments and leaves the encoding to codec_encode_response, which C++
// callers can use as well. A successful call leaves behind the framing state that the body methods
// then work with.
PyObject* m_serialize_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* a[6];
  h1::ResponseHeadArgs head;
  std::optional<uint64_t> content_length;
  bool chunked = false;
  // The conversion to 16 bits refuses values that do not fit, such as 70000; the narrower range of
  // 100 to 999 is tested in codec_encode_response.
  if (!py::parse_fastcall(kResponseSig, args, nargs, kwnames, a) ||
      !py::arg_int<uint16_t>(a[0], &head.status, "status"))
    return nullptr;
  http_py::HeaderMapObject* map = nullptr;
  // A null map has two meanings: omitted or None headers skip the assignment and go on without
  // fields, while a null from the extraction is an error already set.
  if (a[1] && a[1] != Py_None && (map = http_py::extract_header_map(a[1], "headers")) == nullptr)
    return nullptr;
  if (!opt_bool(a[2], &head.keep_alive, "keep_alive") || !opt_bool(a[3], &head.http10, "http10") ||
      !py::arg_opt_int<uint64_t>(a[4], &content_length, "content_length") ||
      !opt_bool(a[5], &chunked, "chunked"))
    return nullptr;
  head.body = h1::BodyHint::from_args(content_length, chunked);
  http::HeaderFields fields;
  // Encoding consumes its fields by move, so it gets a snapshot and not the caller's map. Taking
  // it before the codec lock also avoids holding both locks here.
  if (map) fields = http_py::snapshot_header_map(map);
  PendingError err;
  PyObject* r = codec_encode_response(as_codec(self), std::move(fields), head, &err);
  if (r == nullptr) return err.raise();
  return r;
}

PyObject* m_continue_response(PyObject*, PyObject*) { return bytes_of(h1::kContinueResponse); }

// ---- request heads -----------------------------------------------------------------------------

const py::Param kRequestParams[] = {
    {"method", true},
    {"url", true},
    {"headers", false},
    {"http10", false, true},
    {"content_length", false, true},
    {"chunked", false, true},
};
const py::Signature kRequestSig("H1Codec.serialize_request()", kRequestParams);

// Method, URL and headers are all converted before the codec is touched, so a ValueError for a bad
// method or URL leaves the state of the current message as it was.
PyObject* m_serialize_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* a[6];
  std::string_view method_text, url;
  h1::RequestHeadArgs head;
  std::optional<uint64_t> content_length;
  bool chunked = false;
  if (!py::parse_fastcall(kRequestSig, args, nargs, kwnames, a) ||
      !py::arg_str(a[0], &method_text, "method") || !py::arg_str(a[1], &url, "url"))
    return nullptr;
  http_py::HeaderMapObject* map = nullptr;
  if (a[2] && a[2] != Py_None && (map = http_py::extract_header_map(a[2], "headers")) == nullptr)
    return nullptr;
  if (!opt_bool(a[3], &head.http10, "http10") ||
      !py::arg_opt_int<uint64_t>(a[4], &content_length, "content_length") ||
      !opt_bool(a[5], &chunked, "chunked"))
    return nullptr;
  head.body = h1::BodyHint::from_args(content_length, chunked);

  std::optional<vocab::Method> method = vocab::Method::parse(method_text);
  if (!method) {
    // The precision form is used because a string_view need not end in a null byte.
    PyErr_Format(PyExc_ValueError, "invalid method: %.*s",
                 static_cast<int>(vocab::kMethodErrorText.size()), vocab::kMethodErrorText.data());
    return nullptr;
  }
  vocab::UriError why;
  std::optional<vocab::Uri> target = vocab::Uri::parse(url, &why);
  if (!target) {
    std::string_view reason = vocab::uri_error_text(why);
    PyErr_Format(PyExc_ValueError, "invalid url: %.*s", static_cast<int>(reason.size()),
                 reason.data());
    return nullptr;
  }
  http::HeaderFields fields;
  if (map) fields = http_py::snapshot_header_map(map);

  CodecObject* c = as_codec(self);
  PendingError err;
  PyObject* r = nullptr;
  {
    // The encoding and the copy share one hold of the lock; a second request encoded between them
    // would replace the head before it is copied.
    LockGuard g(c->lock);
    if (auto e = h1::encode_request(c->codec, *method, *target, std::move(fields), head))
      err = head_error_to_py(*e);
    else
      r = head_to_bytes(c->codec, &err);
  }
  // Both failure paths leave r null with err filled, and the error is raised here with the lock
  // released.
  if (r == nullptr) return err.raise();
  return r;
}

const py::Param kHeadersParam[] = {{"headers", true}};
const py::Signature kConnectionCloseSig("H1Codec.connection_close()", kHeadersParam);

// A static method: it looks at the given headers alone and needs no codec. A value such as
// "keep-alive, close" counts, since the token may stand among others.
PyObject* m_connection_close(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_fastcall(kConnectionCloseSig, args, nargs, kwnames, a)) return nullptr;
  http_py::HeaderMapObject* map = http_py::extract_header_map(a[0], "headers");
  if (map == nullptr) return nullptr;
  bool close;
  {
    http_py::ReadFields f(map);
    // The answer is kept in a plain bool so that the map's lock is released before the result
    // object is made.
    close = h1::connection_any_close(*f);
  }
  return PyBool_FromLong(close);
}


}  // namespace

// Reports failure through err and leaves the interpreter's error unset, so the caller decides when
// to raise. The fields are consumed by the encoding.
PyObject* codec_encode_response(CodecObject* c, http::HeaderFields&& fields,
                                const h1::ResponseHeadArgs& head, PendingError* err) noexcept {
  // A status line carries three digits, so 100 and 999 pass while 99 and 1000 are refused. The
  // test precedes the lock, and a bad status leaves the codec unchanged.
  if (head.status < 100 || head.status > 999) {
    *err = head_error_to_py(h1::HeadEncodeError::of(h1::HeadEncodeError::Kind::InvalidStatus));
    return nullptr;
  }
  // The guard lives to the end of the function, so the copy made in the last return statement
  // still happens under the lock.
  LockGuard g(c->lock);
  if (auto e = h1::encode_response(c->codec, std::move(fields), head)) {
    *err = head_error_to_py(*e);
    return nullptr;
  }
  return head_to_bytes(c->codec, err);
}

// Two entries, continue_response and connection_close, are static and can be called on the type
// without an instance. The null entry at the end is what joined_methods stops at.
PyMethodDef kCodecEncodeMethods[] = {
    {"serialize_response", CV_FASTCALL(m_serialize_response), METH_FASTCALL | METH_KEYWORDS,
     "serialize_response($self, status, headers=None, *, keep_alive=True, http10=False, "
     "content_length=None, chunked=False)\n--\n\n"
     "Encodes a response head and fixes how its body is framed: chunked=True for a body of "
     "unknown length, content_length for a known one, neither for no body. Returns the head as "
     "bytes."},
    CV_NOARGS_STATIC("H1Codec", "continue_response", m_continue_response,
        "The interim response b'HTTP/1.1 100 Continue\\r\\n\\r\\n'."),
    {"serialize_request", CV_FASTCALL(m_serialize_request), METH_FASTCALL | METH_KEYWORDS,
     "serialize_request($self, method, url, headers=None, *, http10=False, content_length=None, "
     "chunked=False)\n--\n\n"
     "Encodes a request head and fixes how its body is framed; records the method and whether "
     "the request asked to close the connection. Returns the head as bytes."},
    {"connection_close", CV_FASTCALL(m_connection_close), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "connection_close(headers)\n--\n\nTrue when a Connection value of the HeaderMap holds the "
     "token 'close'."},
    {"serialize_data", CV_FASTCALL(m_serialize_data), METH_FASTCALL | METH_KEYWORDS,
     "serialize_data($self, chunk)\n--\n\n"
     "Frames one body chunk: the chunk itself when the framing leaves it unchanged, else new "
     "bytes. A chunk that would run past the declared length raises H1UserError and is not "
     "counted."},
    CV_NOARGS_METHOD("H1Codec", "serialize_end", m_serialize_end,
        "Ends the body: b'' or the last chunk of a chunked body. A declared length not filled "
        "raises H1UserError('body_write_aborted', ...)."),
    {"serialize_trailers", CV_FASTCALL(m_serialize_trailers), METH_FASTCALL | METH_KEYWORDS,
     "serialize_trailers($self, trailers)\n--\n\n"
     "Ends the body with the trailer fields the message declared in its Trailer field and the "
     "peer accepts; otherwise as serialize_end()."},
    {"serialize_head_and_body", CV_FASTCALL(m_serialize_head_and_body), METH_FASTCALL | METH_KEYWORDS,
     "serialize_head_and_body($self, head, body=None, trailers=None)\n--\n\n"
     "A whole small message in one bytes object: the encoded head, the framed body and the end "
     "of the body."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace corvale::h1_py
