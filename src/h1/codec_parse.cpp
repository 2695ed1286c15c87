// H1Codec: request and response head parsing.
#include <utility>

#include "engine/http1/role.h"
#include "src/errors/errors.h"
#include "src/h1/codec.h"
#include "src/h1/heads.h"
#include "src/py/args.h"
#include "src/py/methods.h"

namespace corvale::h1_py {

namespace {

const py::Param kDataParam[] = {{"data", true}};
const py::Signature kReceiveRequestHeadSig("H1Codec.receive_request_head()", kDataParam);
const py::Signature kReceiveHeadSig("H1Codec.receive_head()", kDataParam);

// Needs no lock of its own: parse_request takes the codec lock, releases it and only then builds
// the head object, so this wrapper just turns the outcome into a return value or a raised error.
PyObject* m_receive_request_head(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  PyObject* a[1];
  // The view does not own its bytes, so it must not outlive the argument it was taken from.
  std::string_view data;
  if (!py::parse_fastcall(kReceiveRequestHeadSig, args, nargs, kwnames, a) ||
      !py::arg_bytes(a[0], &data, "data"))
    return nullptr;
  RequestParse r = parse_request(as_codec(self), data);
  // The error is pending until this call; raising it returns null, which is what the interpreter
  // expects together with a set exception.
  if (r.failed()) return r.error.raise();
  if (r.incomplete()) Py_RETURN_NONE;
  // Gives the reference held by `r.head` to the caller, so no extra count is taken or dropped.
  return r.head.release();
}

PyObject* m_receive_head(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  PyObject* a[1];
  std::string_view data;
  if (!py::parse_fastcall(kReceiveHeadSig, args, nargs, kwnames, a) ||
      !py::arg_bytes(a[0], &data, "data"))
    return nullptr;
  CodecObject* c = as_codec(self);
  // Declared outside the locked block so that the outcome survives it: the lock covers only the
  // engine call, and the error or the Python head is made after the release.
  h1::HeadOutcome<h1::ResponseHead> r;
  {
    py::LockGuard g(c->lock);
    r = h1::receive_head(c->codec, data);
  }
  // `r.error` is dereferenced only on this branch.
  if (r.failed()) return errors::h1_error_to_py(*r.error).raise();
  if (r.incomplete()) Py_RETURN_NONE;
  return new_response_head(std::move(r.head));
}


}  // namespace

PyMethodDef kCodecParseMethods[] = {
    {"receive_request_head", CV_FASTCALL(m_receive_request_head), METH_FASTCALL | METH_KEYWORDS,
     "receive_request_head($self, data)\n--\n\n"
     "Appends received bytes and parses one request head: an H1RequestHead (removed from the "
     "buffer; what follows stays buffered), or None when more bytes are needed. A malformed head "
     "raises H1ParseError and sets parse_error_status."},
    {"receive_head", CV_FASTCALL(m_receive_head), METH_FASTCALL | METH_KEYWORDS,
     "receive_head($self, data)\n--\n\n"
     "Appends received bytes and parses the response head, skipping informational heads: an "
     "H1ResponseHead (removed from the buffer; the body bytes that came with it stay buffered), "
     "or None when more bytes are needed. A malformed head raises H1ParseError."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace corvale::h1_py
