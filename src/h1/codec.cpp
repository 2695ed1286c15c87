/*
 * Exposes one engine codec to Python as a type whose instances pair the codec with a lock, and
 * offers the same buffer and flag operations to C++ callers as plain functions. A Python call
 * converts its arguments first, then reaches the codec through one of those functions or under the
 * lock directly. What leaves the lock is a value or a moved-out buffer, so no caller keeps a view
 * into the codec. The type is built on first request, when the core, parsing and encoding method
 * tables are joined into one.
 */
#include "src/h1/codec.h"

#include <utility>

#include "engine/base/alloc.h"
#include "src/h1/body_decoder.h"
#include "src/py/args.h"
#include "src/py/methods.h"
#include "src/py/once.h"
#include "src/py/results.h"
#include "src/py/types.h"

namespace corvale::h1_py {

using py::LockGuard;

namespace {

// The first flag marks a required argument, the second a keyword-only one. The order fixes the
// indices of a[] in codec_new: max_headers is a[0] and max_buf_size is a[4].
const py::Param kNewParams[] = {
    {"max_headers", false, true},        {"ignore_invalid_headers", false, true},
    {"title_case_headers", false, true}, {"date_header", false, true},
    {"max_buf_size", false, true},
};
const py::Signature kNewSig("H1Codec()", kNewParams);

// An omitted argument leaves a null in a[], and the CodecConfig default then stays in force. Every
// check comes before the allocation, so a refused argument leaves no object to undo.
PyObject* codec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[5];
  if (!py::parse_tuple(kNewSig, args, kwargs, a)) return nullptr;
  h1::CodecConfig cfg;
  // The optional converter deals with an omitted argument itself, so this call has no null test,
  // unlike the four below.
  if (!py::arg_opt_int<std::size_t>(a[0], &cfg.max_headers, "max_headers")) return nullptr;
  if (a[1] && !py::arg_bool(a[1], &cfg.ignore_invalid_headers, "ignore_invalid_headers"))
    return nullptr;
  if (a[2] && !py::arg_bool(a[2], &cfg.title_case_headers, "title_case_headers")) return nullptr;
  if (a[3] && !py::arg_bool(a[3], &cfg.date_header, "date_header")) return nullptr;
  if (a[4] && !py::arg_int<std::size_t>(a[4], &cfg.max_buf_size, "max_buf_size")) return nullptr;
  // The bound is inclusive: kMinBufSize itself passes and one less raises ValueError.
  if (cfg.max_buf_size < h1::CodecConfig::kMinBufSize) {
    PyErr_Format(PyExc_ValueError, "the max_buf_size cannot be smaller than %zu",
                 h1::CodecConfig::kMinBufSize);
    return nullptr;
  }
  auto* self = py::new_instance(type, &CodecObject::codec, cfg);
  if (self == nullptr) return nullptr;
  // new_instance is given the codec member alone, so the lock is constructed in place here, before
  // the object is returned and another thread could try to lock it.
  new (&self->lock) py::ObjLock();
  return reinterpret_cast<PyObject*>(self);
}

void codec_dealloc(PyObject* self) { py::destroy_instance(self, &CodecObject::codec); }

PyObject* m_reset(PyObject* self, PyObject*) {
  codec_reset_message(as_codec(self));
  Py_RETURN_NONE;
}

const py::Param kDataParam[] = {{"data", true}};
const py::Signature kFeedSig("H1Codec.feed()", kDataParam);

PyObject* m_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  std::string_view data;
  if (!py::parse_fastcall(kFeedSig, args, nargs, kwnames, a) || !py::arg_bytes(a[0], &data, "data"))
    return nullptr;
  codec_feed(as_codec(self), data);
  Py_RETURN_NONE;
}

PyObject* m_take_body(PyObject* self, PyObject*) {
  // The buffer is moved out under the lock and turned into a Python object after the lock is
  // released, which keeps interpreter allocation out of the locked section.
  BytesMut b = codec_take_buffered(as_codec(self));
  return py::bytes_of(b.view());
}

const py::Param kDecoderParam[] = {{"decoder", true}};
const py::Signature kTakeIntoSig("H1Codec.take_body_into()", kDecoderParam);

PyObject* m_take_body_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_fastcall(kTakeIntoSig, args, nargs, kwnames, a)) return nullptr;
  // The decoder is checked before the buffer is taken, so a wrong argument leaves the received
  // bytes in the codec.
  PyTypeObject* dt = body_decoder_type();
  if (dt == nullptr || !py::arg_instance(a[0], dt, "decoder")) return nullptr;
  // The codec lock is released before the decoder's is taken: never both at once.
  BytesMut b = codec_take_buffered(as_codec(self));
  // With nothing buffered the decoder is not touched at all.
  if (!b.empty()) decoder_feed(reinterpret_cast<DecoderObject*>(a[0]), std::move(b));
  Py_RETURN_NONE;
}

PyObject* m_buffered(PyObject* self, PyObject*) {
  return PyLong_FromSize_t(codec_buffered(as_codec(self)));
}

PyObject* m_body_is_eof(PyObject* self, PyObject*) {
  // The guard also covers the return expression. PyBool_FromLong hands out an existing object, so
  // nothing is allocated under the lock.
  LockGuard g(as_codec(self)->lock);
  return PyBool_FromLong(as_codec(self)->codec.body_is_eof());
}

PyObject* g_max_buf_size(PyObject* self, void*) {
  return PyLong_FromSize_t(as_codec(self)->codec.config().max_buf_size);
}

PyObject* g_parse_error_status(PyObject* self, void*) {
  // The optional is copied under the lock so that the integer can be built after it is released.
  std::optional<uint16_t> s;
  {
    LockGuard g(as_codec(self)->lock);
    s = as_codec(self)->codec.parse_error_status;
  }
  if (!s) Py_RETURN_NONE;
  return PyLong_FromLong(*s);
}

PyObject* g_request_connection_close(PyObject* self, void*) {
  LockGuard g(as_codec(self)->lock);
  return PyBool_FromLong(as_codec(self)->codec.request_connection_close);
}

PyObject* g_response_is_last(PyObject* self, void*) {
  return PyBool_FromLong(codec_response_is_last(as_codec(self)));
}

PyObject* g_response_close_delimited(PyObject* self, void*) {
  return PyBool_FromLong(codec_response_close_delimited(as_codec(self)));
}


PyMethodDef kCoreMethods[] = {
    CV_NOARGS_METHOD("H1Codec", "reset", m_reset,
        "Starts the next message: clears the per-message state; received bytes "
        "stay buffered."),
    {"feed", CV_FASTCALL(m_feed), METH_FASTCALL | METH_KEYWORDS,
     "feed($self, data)\n--\n\nAppends bytes to the read buffer without parsing them."},
    CV_NOARGS_METHOD("H1Codec", "take_body", m_take_body,
        "Removes every buffered byte and returns them as bytes."),
    {"take_body_into", CV_FASTCALL(m_take_body_into), METH_FASTCALL | METH_KEYWORDS,
     "take_body_into($self, decoder)\n--\n\n"
     "Moves every buffered byte into an H1BodyDecoder without copying them into Python."},
    CV_NOARGS_METHOD("H1Codec", "buffered", m_buffered,
        "The number of bytes in the read buffer."),
    CV_NOARGS_METHOD("H1Codec", "body_is_eof", m_body_is_eof,
        "True when no body is in flight or a sized body has all its bytes."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetters[] = {
    {"max_buf_size", g_max_buf_size, nullptr,
     "The cap on an incomplete head in the read buffer.", nullptr},
    {"parse_error_status", g_parse_error_status, nullptr,
     "The status of the automatic error response after a refused request head (400, 414 or 431), "
     "or None.",
     nullptr},
    {"request_connection_close", g_request_connection_close, nullptr,
     "The encoded request asked the server to close the connection.", nullptr},
    {"response_is_last", g_response_is_last, nullptr,
     "The connection closes after the encoded response.", nullptr},
    {"response_close_delimited", g_response_close_delimited, nullptr,
     "The encoded response's body ends when the connection closes.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The joined method table lives as long as the type, that is until the process ends.
PyMethodDef* joined_methods() {
  // Each table is walked up to the entry with a null name, so a table without that entry would be
  // read past its end.
  const PyMethodDef* parts[] = {kCoreMethods, kCodecParseMethods, kCodecEncodeMethods};
  std::size_t n = 0;
  for (const PyMethodDef* p : parts)
    for (const PyMethodDef* m = p; m->ml_name; ++m) ++n;
  // The extra slot stays zeroed and ends the joined table. The six core entries fill indices 0 to
  // 5, so the parsing entries start at 6.
  auto* all = static_cast<PyMethodDef*>(mem_zalloc((n + 1) * sizeof(PyMethodDef)));
  std::size_t i = 0;
  for (const PyMethodDef* p : parts)
    for (const PyMethodDef* m = p; m->ml_name; ++m) all[i++] = *m;
  return all;
}

py::OnceCell type_cell;

}  // namespace

// The cell keeps the type, so later calls return the same one. CPython goes on reading the method
// array after the type exists, hence the static pointer to heap memory; the slot list is needed
// just during creation and can be local.
PyTypeObject* codec_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([]() -> PyObject* {
    static PyMethodDef* methods = joined_methods();
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(
                        "H1Codec(*, max_headers=None, ignore_invalid_headers=False, "
                        "title_case_headers=False, date_header=True, max_buf_size=...)\n--\n\n"
                        "A synchronous HTTP/1 codec for the client and server roles.")},
        {Py_tp_new, reinterpret_cast<void*>(codec_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(codec_dealloc)},
        {Py_tp_methods, methods},
        {Py_tp_getset, kGetters},
        {0, nullptr},
    };
    return py::create_type("H1Codec", sizeof(CodecObject), py::kFinal, slots);
  }));
}

// This function and those below each take the lock themselves, so two calls in a row are not one
// atomic step: another thread may feed or reset in between.
void codec_reset_message(CodecObject* c) noexcept {
  LockGuard g(c->lock);
  c->codec.reset_message();
}

void codec_feed(CodecObject* c, std::string_view data) noexcept {
  LockGuard g(c->lock);
  c->codec.feed(data);
}

BytesMut codec_take_buffered(CodecObject* c) noexcept {
  LockGuard g(c->lock);
  return c->codec.take_buffered();
}

// Takes the buffer over by move. The lock is free between codec_take_buffered and this call, so
// bytes fed by another thread may already be in the codec.
void codec_restore_buffered(CodecObject* c, BytesMut&& buf) noexcept {
  LockGuard g(c->lock);
  c->codec.restore_buffered(std::move(buf));
}

// The count is a snapshot and can be out of date as soon as the lock is released.
std::size_t codec_buffered(CodecObject* c) noexcept {
  LockGuard g(c->lock);
  return c->codec.buffered();
}

bool codec_response_is_last(CodecObject* c) noexcept {
  LockGuard g(c->lock);
  return c->codec.response_is_last;
}

bool codec_response_close_delimited(CodecObject* c) noexcept {
  LockGuard g(c->lock);
  return c->codec.response_close_delimited;
}

}  // namespace corvale::h1_py
