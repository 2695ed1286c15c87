/*
 * Lets Python drive the state machine of one HTTP/2 stream, and defines a small value that tells
 * why a stream stopped. The engine decides which transitions are legal; the methods parse
 * arguments, make one engine call under the object's lock and translate the result. A refused
 * receive becomes a protocol error and a refused send a user error, so the exception shows which
 * side broke the rules. Predicates read the same state under the same lock. The stop value is
 * filled in by C++ through new_stopped() and only read afterwards, so it carries no lock.
 */
#include "src/h2/stream_state.h"

#include <cstdio>
#include <optional>

#include "src/errors/errors.h"
#include "src/py/args.h"
#include "src/py/lock.h"
#include "src/py/methods.h"
#include "src/py/once.h"
#include "src/py/results.h"
#include "src/py/types.h"

namespace corvale::h2_py {

using py::LockGuard;

namespace {

constexpr int kMethFast = METH_FASTCALL | METH_KEYWORDS;

// ---- H2StreamState ----------------------------------------------------------------------------

struct StateObject {
  // Must stay the first member, because as_state() casts between the two pointer types without
  // adjusting the address.
  PyObject_HEAD
  py::ObjLock lock;
  // Every read and transition below holds `lock`; only creation and deallocation touch the state
  // without it.
  h2::StreamState state;
};

StateObject* as_state(PyObject* o) { return reinterpret_cast<StateObject*>(o); }

// The refusal of a receive transition: the library GOAWAY error with reason PROTOCOL_ERROR.
PyObject* raise_recv_refused() {
  // The error takes the same route as in ensure_recv_open, from StreamError through to_proto() to
  // the Python exception, so both reach Python in the same form.
  return errors::proto_error_to_py(
             h2::StreamError::library_go_away(h2::reason::kProtocolError).to_proto())
      .raise();
}

// The refusal of a send transition: H2UserError unexpected_frame_type.
PyObject* raise_send_refused() {
  // Has the same signature as raise_recv_refused because refusable takes either one as a template
  // argument.
  return errors::h2_user_error(h2::UserErrorKind::UnexpectedFrameType).raise();
}

// A transition without arguments that the state may refuse, raising `Refused()` when it does.
template <bool (h2::StreamState::*Op)() noexcept, PyObject* (*Refused)()>
PyObject* refusable(PyObject* self, PyObject*) {
  // The flag is declared outside the block so that the guard is released before Refused() runs.
  // Building an exception calls into Python, which should not happen while this object is locked.
  bool ok;
  {
    LockGuard g(as_state(self)->lock);
    ok = (as_state(self)->state.*Op)();
  }
  if (!ok) return Refused();
  Py_RETURN_NONE;
}

// Stream ids handed in are 31-bit; a larger one is refused before anything changes.
bool check_stream_id(uint32_t sid) {
  // With a 31-bit limit, 2147483647 passes and 2147483648 raises ValueError. There is no lower
  // bound here, so 0 passes too.
  if (sid <= h2::kMaxStreamId) return true;
  PyErr_Format(PyExc_ValueError, "stream id %u exceeds the maximum %u", static_cast<unsigned>(sid),
               static_cast<unsigned>(h2::kMaxStreamId));
  return false;
}

const py::Signature kNewSig("H2StreamState()");

PyObject* state_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!py::parse_tuple(kNewSig, args, kwargs, nullptr)) return nullptr;
  // No arguments follow the member pointer, so the state is built by its default constructor,
  // which gives the Idle start the type's docstring promises.
  StateObject* self = py::new_instance(type, &StateObject::state);
  if (self == nullptr) return nullptr;
  // The lock lies outside the member handed to new_instance, so it is constructed separately,
  // before the object is returned and can be used by anyone.
  new (&self->lock) py::ObjLock();
  return reinterpret_cast<PyObject*>(self);
}

// Runs without the lock, since with no references left no other thread can be using the object.
void state_dealloc(PyObject* self) { py::destroy_instance(self, &StateObject::state); }

PyObject* state_repr(PyObject* self) {
  // The text is collected in a C++ string under the lock and turned into a Python string only
  // after it is released. The length is passed along, so the conversion does not depend on a
  // terminator.
  String text;
  {
    LockGuard g(as_state(self)->lock);
    as_state(self)->state.append_text(text);
  }
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

const py::Param kEosParam[] = {{"eos", true}};
const py::Signature kSendOpenSig("H2StreamState.send_open()", kEosParam);

PyObject* send_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  bool eos;
  // arg_bool may look at a[0] only after parsing has succeeded, which the short-circuit
  // guarantees. A bad argument returns here, before the state is touched.
  if (!py::parse_fastcall(kSendOpenSig, args, nargs, kwnames, a) || !py::arg_bool(a[0], &eos, "eos"))
    return nullptr;
  bool ok;
  {
    LockGuard g(as_state(self)->lock);
    ok = as_state(self)->state.send_open(eos);
  }
  if (!ok) return raise_send_refused();
  Py_RETURN_NONE;
}

const py::Param kRecvOpenParams[] = {{"eos", true}, {"informational", true}};
const py::Signature kRecvOpenSig("H2StreamState.recv_open()", kRecvOpenParams);

PyObject* recv_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  bool eos, informational;
  if (!py::parse_fastcall(kRecvOpenSig, args, nargs, kwnames, a) ||
      !py::arg_bool(a[0], &eos, "eos") || !py::arg_bool(a[1], &informational, "informational"))
    return nullptr;
  // Three outcomes are folded into Python's two: Refused raises, Opened gives True, and any other
  // accepted result gives False. False therefore means the frame was legal but did not open the
  // stream, and it is not an error.
  h2::RecvOpen r;
  {
    LockGuard g(as_state(self)->lock);
    r = as_state(self)->state.recv_open(eos, informational);
  }
  if (r == h2::RecvOpen::Refused) return raise_recv_refused();
  return py::bool_of(r == h2::RecvOpen::Opened);
}

// Does not go through refusable, because a send half that is not streaming is an ordinary False
// here and raises nothing.
PyObject* send_close(PyObject* self, PyObject*) {
  LockGuard g(as_state(self)->lock);
  return py::bool_of(as_state(self)->state.send_close());
}

// The engine reports no result for this transition, so there is no refusal to translate and the
// method returns None whatever the state was.
PyObject* recv_eof(PyObject* self, PyObject*) {
  LockGuard g(as_state(self)->lock);
  as_state(self)->state.recv_eof();
  Py_RETURN_NONE;
}

const py::Param kRecvResetParams[] = {{"stream_id", true}, {"reason", true}, {"queued", true}};
const py::Signature kRecvResetSig("H2StreamState.recv_reset()", kRecvResetParams);

PyObject* recv_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  uint32_t sid, reason;
  bool queued;
  // check_stream_id comes last because sid has a value only once arg_int has succeeded. The reason
  // is not compared with the known error codes: HTTP/2 lets a peer send unknown ones, so any
  // unsigned 32-bit number goes through to the state.
  if (!py::parse_fastcall(kRecvResetSig, args, nargs, kwnames, a) ||
      !py::arg_int(a[0], &sid, "stream_id") || !py::arg_int(a[1], &reason, "reason") ||
      !py::arg_bool(a[2], &queued, "queued") || !check_stream_id(sid))
    return nullptr;
  // All checks are done by now, so a call with bad arguments never takes the lock or leaves the
  // stream half changed.
  LockGuard g(as_state(self)->lock);
  as_state(self)->state.recv_reset(sid, reason, queued);
  Py_RETURN_NONE;
}

const py::Param kSetResetParams[] = {{"stream_id", true}, {"reason", true}, {"initiator", true}};
const py::Signature kSetResetSig("H2StreamState.set_reset()", kSetResetParams);

PyObject* set_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  uint32_t sid, reason;
  // Only a view of the characters, which belong to the caller's argument. It is used up within
  // this call and must not be stored.
  std::string_view text;
  if (!py::parse_fastcall(kSetResetSig, args, nargs, kwnames, a) ||
      !py::arg_int(a[0], &sid, "stream_id") || !py::arg_int(a[1], &reason, "reason") ||
      !py::arg_str(a[2], &text, "initiator"))
    return nullptr;
  // The initiator is checked before the stream id, so a call with both wrong reports the
  // initiator. After the empty case has returned, the dereference further down is valid.
  std::optional<h2::Initiator> initiator = h2::parse_initiator(text);
  if (!initiator) return py::PendingError::value_error(h2::initiator_error_text(text)).raise();
  if (!check_stream_id(sid)) return nullptr;
  LockGuard g(as_state(self)->lock);
  as_state(self)->state.set_reset(sid, reason, *initiator);
  Py_RETURN_NONE;
}

const py::Param kReasonParam[] = {{"reason", true}};
const py::Signature kScheduleSig("H2StreamState.set_scheduled_reset()", kReasonParam);

PyObject* set_scheduled_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* a[1];
  uint32_t reason;
  if (!py::parse_fastcall(kScheduleSig, args, nargs, kwnames, a) ||
      !py::arg_int(a[0], &reason, "reason"))
    return nullptr;
  LockGuard g(as_state(self)->lock);
  // False says that nothing was scheduled, which by the method's docstring happens when the stream
  // is already closed; the caller has to look at the result to notice it.
  return py::bool_of(as_state(self)->state.set_scheduled_reset(reason));
}

PyObject* ensure_recv_open(PyObject* self, PyObject*) {
  // The check result is copied out with its error, so the conversion to a Python exception needs
  // neither the state nor the lock.
  h2::RecvCheck c;
  {
    LockGuard g(as_state(self)->lock);
    c = as_state(self)->state.ensure_recv_open();
  }
  // `failed` must be tested first: it means the stream closed with an error, which is raised here.
  // Without it `open` tells a receive half that can still deliver (True) from one that has ended
  // normally (False).
  if (c.failed) return errors::proto_error_to_py(c.error.to_proto()).raise();
  return py::bool_of(c.open);
}

PyObject* get_scheduled_reset(PyObject* self, PyObject*) {
  std::optional<uint32_t> r;
  {
    LockGuard g(as_state(self)->lock);
    r = as_state(self)->state.scheduled_reset();
  }
  // None means no scheduled reset, while 0 is a real reason, NO_ERROR. Python callers should
  // therefore compare with None and not test for truth.
  if (!r) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*r);
}

// One instantiation per engine predicate gives each its own function pointer for the method table.
// The answer is a snapshot: another thread may move the state as soon as the guard is gone, and
// two predicates called in a row may see different states.
template <bool (h2::StreamState::*P)() const noexcept>
PyObject* predicate(PyObject* self, PyObject*) {
  LockGuard g(as_state(self)->lock);
  return py::bool_of((as_state(self)->state.*P)());
}

// The methods that take no arguments: name, implementation, docstring text.
#define CV_STATE_NOARGS(X)                                                                       \
  X(recv_close, (refusable<&h2::StreamState::recv_close, raise_recv_refused>), \
    "END_STREAM received on a DATA frame. Raises H2ProtocolError (PROTOCOL_ERROR) when the "    \
    "stream cannot receive it.")                                                                 \
  X(send_close, send_close,                                                                      \
    "END_STREAM queued: closes a streaming send half. True when it did, False (nothing "        \
    "changed) in every other state.")                                                            \
  X(recv_eof, recv_eof, "The connection ended: a stream not yet closed closes with a broken pipe.") \
  X(reserve_local, (refusable<&h2::StreamState::reserve_local, raise_send_refused>), \
    "Idle to ReservedLocal (a PUSH_PROMISE sent); H2UserError otherwise.")                       \
  X(reserve_remote, (refusable<&h2::StreamState::reserve_remote, raise_recv_refused>), \
    "Idle to ReservedRemote (a PUSH_PROMISE received); H2ProtocolError otherwise.")              \
  X(ensure_recv_open, ensure_recv_open,                                                          \
    "Whether the receive half can still deliver; raises the error the stream was closed with.")  \
  X(get_scheduled_reset, get_scheduled_reset, "The reason of a scheduled reset, or None.")       \
  X(is_idle, predicate<&h2::StreamState::is_idle>, "True in the Idle state.")                   \
  X(is_closed, predicate<&h2::StreamState::is_closed>, "True once the stream is closed.")       \
  X(is_scheduled_reset, predicate<&h2::StreamState::is_scheduled_reset>,                         \
    "True when closed by a scheduled reset.")                                                    \
  X(is_reset, predicate<&h2::StreamState::is_reset>,                                             \
    "True when closed by an error or a scheduled reset.")                                        \
  X(is_local_error, predicate<&h2::StreamState::is_local_error>,                                 \
    "True when closed by a scheduled reset, an I/O error, or a reset or GOAWAY this side "      \
    "initiated.")                                                                                \
  X(is_remote_reset, predicate<&h2::StreamState::is_remote_reset>,                               \
    "True when closed by a reset the peer initiated.")                                           \
  X(is_send_streaming, predicate<&h2::StreamState::is_send_streaming>,                           \
    "True while the send half streams body data.")                                               \
  X(is_send_closed, predicate<&h2::StreamState::is_send_closed>,                                 \
    "True when nothing more can be sent.")                                                       \
  X(is_recv_headers, predicate<&h2::StreamState::is_recv_headers>,                               \
    "True while the receive half awaits a header block.")                                        \
  X(is_recv_streaming, predicate<&h2::StreamState::is_recv_streaming>,                           \
    "True while the receive half streams body data.")                                            \
  X(is_recv_end_stream, predicate<&h2::StreamState::is_recv_end_stream>,                         \
    "True once the peer's END_STREAM has been received.")

// The methods with arguments are written out, and those without come from CV_STATE_NOARGS. In that
// list the refusable instantiations are parenthesised because the comma between their template
// arguments would otherwise split the macro argument; predicate has a single argument and needs
// none.
PyMethodDef kStateMethods[] = {
    {"send_open", CV_FASTCALL(send_open), kMethFast,
     "send_open($self, eos)\n--\n\nSending a HEADERS frame (eos: it ends the stream). Raises "
     "H2UserError when the stream cannot send one."},
    {"recv_open", CV_FASTCALL(recv_open), kMethFast,
     "recv_open($self, eos, informational)\n--\n\nReceiving a HEADERS frame (informational: a 1xx "
     "head). True when it opened the stream. Raises H2ProtocolError (PROTOCOL_ERROR) when the "
     "stream cannot receive one."},
    {"recv_reset", CV_FASTCALL(recv_reset), kMethFast,
     "recv_reset($self, stream_id, reason, queued)\n--\n\nA RST_STREAM arrived (queued: frames "
     "of the stream still wait to be sent)."},
    {"set_reset", CV_FASTCALL(set_reset), kMethFast,
     "set_reset($self, stream_id, reason, initiator)\n--\n\nA reset applied locally; initiator "
     "is 'user', 'library' or 'remote'."},
    {"set_scheduled_reset", CV_FASTCALL(set_scheduled_reset), kMethFast,
     "set_scheduled_reset($self, reason)\n--\n\nSchedules a reset unless the stream is closed; "
     "True when scheduled."},
#define CV_ROW(name, impl, doc) CV_NOARGS_METHOD("H2StreamState", #name, impl, doc),
    CV_STATE_NOARGS(CV_ROW)
#undef CV_ROW
    {nullptr, nullptr, 0, nullptr},
};

// The new and dealloc functions and the size passed in stream_state_type() all assume StateObject,
// so a change to the struct concerns all three.
PyType_Slot kStateSlots[] = {
    {Py_tp_doc, const_cast<char*>("H2StreamState()\n--\n\n"
                                  "The life cycle of one HTTP/2 stream, created Idle; repr() is "
                                  "the state's text form.")},
    {Py_tp_new, reinterpret_cast<void*>(state_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(state_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(state_repr)},
    {Py_tp_methods, kStateMethods},
    {0, nullptr},
};

py::OnceCell state_type_cell;

// ---- H2Stopped --------------------------------------------------------------------------------

struct StoppedObject {
  // No lock member: new_stopped() fills in `stop` before anyone else sees the object, and the
  // functions below only read it.
  PyObject_HEAD
  h2::Stop stop;
};

StoppedObject* as_stopped(PyObject* o) { return reinterpret_cast<StoppedObject*>(o); }

void stopped_dealloc(PyObject* self) { py::destroy_instance(self, &StoppedObject::stop); }

PyObject* stopped_repr(PyObject* self) {
  const h2::Stop& s = as_stopped(self)->stop;
  // The longest text, with a ten-digit reason and conn=false, takes 47 bytes including the
  // terminator, so it fits.
  char buf[64];
  const char* conn = s.conn ? "true" : "false";
  // The test is on presence, so a reason of 0 prints as Some(0). The booleans are spelled in lower
  // case, so the text is not a Python expression.
  if (s.reason)
    std::snprintf(buf, sizeof buf, "H2Stopped(reason=Some(%u), conn=%s)",
                  static_cast<unsigned>(*s.reason), conn);
  else
    std::snprintf(buf, sizeof buf, "H2Stopped(reason=None, conn=%s)", conn);
  return PyUnicode_FromString(buf);
}

PyObject* g_reason(PyObject* self, void*) {
  const h2::Stop& s = as_stopped(self)->stop;
  // As with scheduled resets, None stands for no reason and 0 stays a real code.
  if (!s.reason) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*s.reason);
}

PyObject* g_conn(PyObject* self, void*) { return py::bool_of(as_stopped(self)->stop.conn); }

// Both attributes are read-only, having no setters. They are independent of each other: conn can
// be true with or without a reason.
PyGetSetDef kStoppedGetters[] = {
    {"reason", g_reason, nullptr, "The RST_STREAM or GOAWAY error code, or None.", nullptr},
    {"conn", g_conn, nullptr,
     "True when a connection-level error applies: the driver raises the connection's error (or a "
     "GOAWAY error when reason is set).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The table has no constructor entry, because instances are meant to come from new_stopped().
PyType_Slot kStoppedSlots[] = {
    {Py_tp_doc, const_cast<char*>("Why a stream stopped, for writers and body readers. Neither "
                                  "a reason nor conn means a local cancel.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(stopped_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(stopped_repr)},
    {Py_tp_getset, kStoppedGetters},
    {0, nullptr},
};

py::OnceCell stopped_type_cell;

}  // namespace

// Built on the first call and then served from the cell. The pointer is borrowed, so callers must
// not release it.
PyTypeObject* stream_state_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(state_type_cell.get([] {
    return py::create_type("H2StreamState", sizeof(StateObject), py::kFinal, kStateSlots);
  }));
}

PyTypeObject* stopped_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(stopped_type_cell.get([] {
    return py::create_type("H2Stopped", sizeof(StoppedObject), py::kFinal, kStoppedSlots);
  }));
}

// Returns a new reference that the caller owns. The object holds its own Stop by value, so the one
// passed in need not outlive the call.
PyObject* new_stopped(const h2::Stop& stop) noexcept {
  PyTypeObject* t = stopped_type();
  // A type that could not be created has left its error set, and null passes it on; the caller
  // must check for it.
  if (t == nullptr) return nullptr;
  return reinterpret_cast<PyObject*>(py::new_instance(t, &StoppedObject::stop, stop));
}

}  // namespace corvale::h2_py
