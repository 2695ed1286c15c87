/*
 * Wraps the engine's HTTP/1 body decoder as a Python object and offers the same object to C++
 * callers through a few locked helpers. Received bytes go in through feed, and repeated decode
 * calls give body pieces until the body is complete or more input is needed; mark_eof reports the
 * end of input. After completion the trailers and the bytes past the body can be collected. The
 * engine decoder is used only under the object's lock once the object is built, and decoded data
 * and trailers become Python objects after the lock is released.
 */
#include "src/h1/body_decoder.h"

#include <utility>

#include "src/errors/errors.h"
#include "src/http/header_map.h"
#include "src/py/args.h"
#include "src/py/methods.h"
#include "src/py/once.h"
#include "src/py/results.h"
#include "src/py/types.h"

namespace corvale::h1_py {

using py::LockGuard;

namespace {

// An unchecked cast: it is valid only for H1BodyDecoder instances, which the interpreter ensures
// for `self` in the type's own methods.
DecoderObject* as_dec(PyObject* o) { return reinterpret_cast<DecoderObject*>(o); }


const py::Param kNewParams[] = {{"kind", true}, {"length", false}};
const py::Signature kNewSig("H1BodyDecoder()", kNewParams);

// All arguments are checked before the instance is allocated, so a bad one leaves nothing to undo.
PyObject* dec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!py::parse_tuple(kNewSig, args, kwargs, a)) return nullptr;
  std::string_view kind;
  // Used when length is omitted, so H1BodyDecoder("length") describes a body of exactly 0 bytes.
  uint64_t length = 0;
  if (!py::arg_str(a[0], &kind, "kind")) return nullptr;
  if (a[1] && !py::arg_u64(a[1], &length, "length")) return nullptr;
  auto dec = h1::BodyDecoder::from_kind_name(kind, length);
  if (!dec) {
    PyErr_Format(PyExc_ValueError,
                 "kind must be 'empty', 'length', 'chunked' or 'close', got %R", a[0]);
    return nullptr;
  }
  auto* self = py::new_instance(type, &DecoderObject::dec, std::move(*dec));
  if (self == nullptr) return nullptr;
  // `new_instance` is given only the `dec` member, so the lock is constructed by hand, before the
  // object is returned and a method can lock it.
  new (&self->lock) py::ObjLock();
  return reinterpret_cast<PyObject*>(self);
}

// No lock is needed: the last reference is gone, so no other call can be using the decoder.
void dec_dealloc(PyObject* self) { py::destroy_instance(self, &DecoderObject::dec); }

const py::Param kDataParam[] = {{"data", true}};
const py::Signature kFeedSig("H1BodyDecoder.feed()", kDataParam);

PyObject* dec_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  std::string_view data;
  if (!py::parse_fastcall(kFeedSig, args, nargs, kwnames, a) || !py::arg_bytes(a[0], &data, "data"))
    return nullptr;
  // Taken only after the arguments are parsed. The caller's arguments keep the viewed bytes alive
  // until the call returns.
  LockGuard g(as_dec(self)->lock);
  as_dec(self)->dec.feed(data);
  Py_RETURN_NONE;
}

PyObject* dec_decode(PyObject* self, PyObject*) {
  // Declared outside the locked block so that the result outlives it; bytes are built and errors
  // raised from `r` after the lock is released.
  h1::DecodeResult r;
  {
    LockGuard g(as_dec(self)->lock);
    r = as_dec(self)->dec.decode();
  }
  switch (r.status) {
    case h1::DecodeStatus::Data:
      return py::bytes_of(r.data.view());
    // Both give None, so a reading loop must check is_complete before waiting for more input, or
    // it would wait on after the body's end.
    case h1::DecodeStatus::NeedMore:
    case h1::DecodeStatus::Complete:
      Py_RETURN_NONE;
    case h1::DecodeStatus::Failed:
      return errors::h1_error_to_py(*r.error).raise();
  }
  Py_RETURN_NONE;
}

// Returns None whatever state the body is in; a body cut short is reported by decode, not here.
PyObject* dec_mark_eof(PyObject* self, PyObject*) {
  LockGuard g(as_dec(self)->lock);
  as_dec(self)->dec.mark_eof();
  Py_RETURN_NONE;
}

// Creates Python objects, so callers run it after releasing the decoder's lock. Null means
// failure, while an absent set of trailers is None.
PyObject* trailers_to_py(std::optional<http::HeaderFields>&& t) {
  if (!t) Py_RETURN_NONE;
  return http_py::header_map_from_fields(std::move(*t));
}

PyObject* dec_take_trailers(PyObject* self, PyObject*) {
  std::optional<http::HeaderFields> t;
  {
    LockGuard g(as_dec(self)->lock);
    t = as_dec(self)->dec.take_trailers();
  }
  return trailers_to_py(std::move(t));
}

// The trailers and the count are read under one lock, so a feed from another thread cannot fall
// between them. For a 'length' body of 5 bytes that was fed 8 and decoded to its end, the result
// is (None, 3). Trailers are moved out, so a second call gives None for them.
PyObject* dec_finish(PyObject* self, PyObject*) {
  std::optional<http::HeaderFields> t;
  std::size_t buffered;
  {
    LockGuard g(as_dec(self)->lock);
    t = as_dec(self)->dec.take_trailers();
    buffered = as_dec(self)->dec.buffered();
  }
  PyObject* trailers = trailers_to_py(std::move(t));
  if (trailers == nullptr) return nullptr;
  PyObject* n = PyLong_FromSize_t(buffered);
  if (n == nullptr) {
    Py_DECREF(trailers);
    return nullptr;
  }
  // PyTuple_Pack takes its own references, so both locals are dropped whether it succeeds or not;
  // a null result is returned as the error.
  PyObject* r = PyTuple_Pack(2, trailers, n);
  Py_DECREF(trailers);
  Py_DECREF(n);
  return r;
}

// The helper takes the lock itself, so this getter must not hold it already.
PyObject* dec_is_complete(PyObject* self, void*) {
  return PyBool_FromLong(decoder_is_complete(as_dec(self)));
}

PyObject* dec_buffered(PyObject* self, void*) {
  return PyLong_FromSize_t(decoder_buffered(as_dec(self)));
}


PyMethodDef kMethods[] = {
    {"feed", CV_FASTCALL(dec_feed), METH_FASTCALL | METH_KEYWORDS,
     "feed($self, data)\n--\n\nAppends received bytes to the decoder's buffer."},
    CV_NOARGS_METHOD("H1BodyDecoder", "decode", dec_decode,
        "One decode step: a non-empty piece of body data as bytes, or None when the body is "
        "complete or more input is needed (is_complete tells which). A malformed or truncated body "
        "raises H1BodyError."),
    CV_NOARGS_METHOD("H1BodyDecoder", "mark_eof", dec_mark_eof,
        "Reports that the transport has closed."),
    CV_NOARGS_METHOD("H1BodyDecoder", "take_trailers", dec_take_trailers,
        "Moves the trailer fields of a finished chunked body out as a HeaderMap; None when there "
        "are none (or they were taken already)."),
    CV_NOARGS_METHOD("H1BodyDecoder", "finish", dec_finish,
        "(trailers, buffered): the trailers as take_trailers() returns them, "
        "and the number of bytes buffered past the body."),
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only.
PyGetSetDef kGetters[] = {
    {"is_complete", dec_is_complete, nullptr, "True once the body has been decoded to its end.",
     nullptr},
    {"buffered", dec_buffered, nullptr,
     "Bytes in the decoder's buffer: undecoded body bytes, or after completion the bytes past the "
     "body.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There are no traverse or clear slots because the instance struct has no Python object fields for
// the collector to follow.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "H1BodyDecoder(kind, length=0)\n--\n\n"
                    "Decodes one HTTP/1 message body: kind is 'length' (exactly length bytes), "
                    "'chunked', 'close' (until the transport closes) or 'empty'.")},
    {Py_tp_new, reinterpret_cast<void*>(dec_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dec_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetters},
    {0, nullptr},
};

py::OnceCell type_cell;

}  // namespace

// The size passed must be that of DecoderObject, since instances are cast to that layout.
PyTypeObject* body_decoder_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] {
    return py::create_type("H1BodyDecoder", sizeof(DecoderObject), py::kFinal, kSlots);
  }));
}

// Goes through the getter because C++ code may need the type before anything else has created it.
// As in `dec_new`, the lock is constructed before the object is handed out.
PyObject* new_body_decoder(h1::BodyDecoder&& dec) noexcept {
  PyTypeObject* t = body_decoder_type();
  if (t == nullptr) return nullptr;
  auto* self = py::new_instance(t, &DecoderObject::dec, std::move(dec));
  if (self == nullptr) return nullptr;
  new (&self->lock) py::ObjLock();
  return reinterpret_cast<PyObject*>(self);
}

// Takes the buffer by move, where the Python feed passes a view of the caller's bytes.
void decoder_feed(DecoderObject* d, BytesMut&& buf) noexcept {
  LockGuard g(d->lock);
  d->dec.feed(std::move(buf));
}

// Once the body is complete, what this takes out is the input that follows it on the connection.
BytesMut decoder_take_buffered(DecoderObject* d) noexcept {
  LockGuard g(d->lock);
  return d->dec.take_buffered();
}

// The answer holds for the moment of the call; another thread may feed or decode as soon as the
// lock is released.
bool decoder_is_complete(DecoderObject* d) noexcept {
  LockGuard g(d->lock);
  return d->dec.is_complete();
}

std::size_t decoder_buffered(DecoderObject* d) noexcept {
  LockGuard g(d->lock);
  return d->dec.buffered();
}

}  // namespace corvale::h1_py
