// H1ClientState: theory of operation.
//
// One client connection serves one exchange at a time. Its life, in the order the driver walks it:
//
//   idle      not busy. The driver may arm the idle watcher (`arm_watcher`, then
//             `store_watcher_handle`): a task that reads from the transport while nobody else
//             does, so that a peer closing the idle connection, or sending bytes nobody asked
//             for, is noticed at once (`watcher_completed` gives an idle verdict).
//   claimed   `try_begin_exchange` set busy and reset the codec for a new message. `begin_send`
//             hands out the transport to write with (None: the request is not sent) and the
//             watcher's done event. A watcher read that completes now is still an idle read.
//   exchange  `exchange_started` set exchange_active just before the request is written: from
//             here on a completing watcher read is the first read of the response, kept in the
//             slot (H1_WATCH_HANDOFF) until `take_watcher_handoff`. The body writer runs between
//             `store_writer` and `writer_done`.
//   verdict   `finish_exchange` says whether the connection is reused; if not it is closed in the
//             same step. `upgrade` hands the transport over for a protocol switch.
//   released  `end_exchange` clears busy; the connection is idle again when it was reused.
//
// Closing (`close_now`, `fail`, `mark_closed`, `finish_exchange` without reuse, an idle end of
// input) sets closed and takes the transport out of the state in the same step, so the driver
// gets it to close exactly once; after `upgrade` the transport is gone and closing returns None.
// The first error stored by `fail` wins and marks the connection dead.
//
// Locks: every method takes the state lock once. `try_begin_exchange` takes the codec lock inside
// it (state, then codec: never the other way round). Arguments are converted before the lock.
// Python references that leave the state go to a ReleaseList, declared before the lock guard, and
// are released after the lock: a last reference can run Python code that calls back in. Result
// tuples are allocated before the lock, so that once a transition has taken the transport out,
// nothing can fail before the caller holds it.
#include "src/h1/client_state.h"

#include <new>
#include <string_view>
#include <utility>

#include "src/h1/codec.h"
#include "src/h1/watcher_slot.h"
#include "src/py/args.h"
#include "src/py/gc.h"
#include "src/py/lock.h"
#include "src/py/methods.h"
#include "src/py/once.h"
#include "src/py/results.h"
#include "src/py/types.h"

namespace corvale::h1_py {

using py::LockGuard;
using py::ReleaseList;

namespace {

// ---- the state ---------------------------------------------------------------------------------

// Every Python object here is a strong reference, or null for none. Guarded by the object's lock.
struct ClientState {
  PyObject* codec = nullptr;      // the H1Codec; never replaced, kept by clear
  PyObject* transport = nullptr;  // taken when handed out to be closed or handed over
  PyObject* error = nullptr;      // the first error stored by fail()
  PyObject* writer = nullptr;     // the scope of the task writing the request body
  WatcherSlot slot;
  bool closed = false;           // the connection can serve no more
  bool upgraded = false;         // the transport was handed over by upgrade()
  bool busy = false;             // an exchange holds the connection
  bool exchange_active = false;  // the request is being written: a watcher read is the response's
  bool peer_http10 = false;      // the peer is known to speak HTTP/1.0
  bool writer_finished = false;  // the request body was sent in full
};

struct ClientStateObject {
  PyObject_HEAD
  py::ObjLock lock;
  ClientState st;
};

ClientStateObject* as_cs(PyObject* o) { return reinterpret_cast<ClientStateObject*>(o); }

// ---- the decisions, in the order of the connection's life -------------------------------------

// Closing: the connection serves no more and its transport leaves the state, for the driver to
// close, unless it was handed over already. Returns the transport (owned) or null.
PyObject* close_connection(ClientState& s) {
  s.closed = true;
  if (s.upgraded) return nullptr;
  return std::exchange(s.transport, nullptr);
}

// The claim. A busy connection refuses; closed and failed ones do not (the driver asks is_dead).
bool begin_exchange(ClientState& s) {
  if (s.busy) return false;
  s.busy = true;
  s.exchange_active = false;
  s.writer_finished = false;
  // The previous exchange's writer, the only other user of the codec, was torn down before its
  // claim was released, so the new message starts from a clean codec.
  codec_reset_message(as_codec(s.codec));
  return true;
}

struct ExchangeVerdict {
  bool reuse;
  bool fully_sent;
  PyObject* transport;  // owned; null unless the connection was closed in this step
};

// The reuse verdict. Reading writer_finished and closing happen in one step, so a writer that
// finishes concurrently is either counted or finds the connection closed.
ExchangeVerdict finish_exchange(ClientState& s, bool resp_keep_alive) {
  const bool fully_sent = s.writer_finished;
  // A connection that close_now, fail or the watcher has already closed cannot serve another
  // exchange, whatever the response allowed.
  if (resp_keep_alive && fully_sent && !s.closed && s.error == nullptr)
    return {true, true, nullptr};
  return {false, fully_sent, close_connection(s)};
}

// The first error wins; a later one is simply not kept.
PyObject* fail_connection(ClientState& s, PyObject* exc) {
  if (exc != nullptr && s.error == nullptr) s.error = Py_NewRef(exc);
  return close_connection(s);
}

// A protocol switch (a 101, or a 2xx to CONNECT): the connection stops being HTTP and its
// transport is handed over, even when the connection was closed, if it is still held.
PyObject* upgrade_connection(ClientState& s) {
  s.closed = true;
  s.upgraded = true;
  return std::exchange(s.transport, nullptr);
}

// The watcher may read only on an open, healthy connection, one idle period at a time.
bool may_arm_watcher(const ClientState& s) {
  return !s.closed && s.error == nullptr && s.transport != nullptr && !s.slot.present();
}

struct WatchOutcome {
  WatchVerdict verdict;
  PyObject* transport;  // owned; only with kWatchIdleEof
};

// A read that completed while no request was in flight; first match wins.
WatchOutcome idle_read_verdict(ClientState& s, PyObject* data, PyObject* error) {
  if (error != nullptr) return {s.closed ? kWatchIgnored : kWatchIdleError, nullptr};
  if (data == nullptr || PyBytes_GET_SIZE(data) == 0) return {kWatchIdleEof, close_connection(s)};
  return {kWatchIdleBytes, nullptr};
}

// `data` is null or bytes, `error` null or any object (both borrowed).
WatchOutcome watcher_completed(ClientState& s, PyObject* data, PyObject* error, ReleaseList& rl) {
  if (!s.slot.present()) return {kWatchIgnored, nullptr};
  s.slot.complete();
  if (s.exchange_active) {
    s.slot.set_result(Py_XNewRef(data), Py_XNewRef(error), rl);
    return {kWatchHandoff, nullptr};
  }
  return idle_read_verdict(s, data, error);
}

// Everything clear() drops: all but the codec.
void drop_references(ClientState& s, ReleaseList& rl) {
  py::take_into(s.transport, rl);
  py::take_into(s.error, rl);
  py::take_into(s.writer, rl);
  s.slot.clear(rl);
}

// ---- results -----------------------------------------------------------------------------------

using py::or_none;
using py::Result;
PyObject* py_bool(bool b) { return py::bool_of(b); }

// ---- construction and the collector -----------------------------------------------------------

const py::Param kNewParams[] = {{"codec", true}, {"transport", true}};
const py::Signature kNewSig("H1ClientState()", kNewParams);

PyObject* cs_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!py::parse_tuple(kNewSig, args, kwargs, a)) return nullptr;
  PyTypeObject* ct = codec_type();
  if (ct == nullptr || !py::arg_instance(a[0], ct, "codec")) return nullptr;
  auto* self = py::new_instance(type, &ClientStateObject::st);
  if (self == nullptr) return nullptr;
  new (&self->lock) py::ObjLock();
  self->st.codec = Py_NewRef(a[0]);
  // None is no transport: the connection then has nothing to write with or to close.
  if (a[1] != Py_None) self->st.transport = Py_NewRef(a[1]);
  return reinterpret_cast<PyObject*>(self);
}

void cs_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  {
    ReleaseList rl;
    drop_references(as_cs(self)->st, rl);
    py::take_into(as_cs(self)->st.codec, rl);
  }
  py::destroy_instance(self, &ClientStateObject::st);
}

int cs_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  py::TraverseGuard g(as_cs(self)->lock);
  if (!g.locked()) return 0;
  const ClientState& s = as_cs(self)->st;
  Py_VISIT(s.codec);
  Py_VISIT(s.transport);
  Py_VISIT(s.error);
  Py_VISIT(s.writer);
  return s.slot.traverse(visit, arg);
}

int cs_clear(PyObject* self) {
  ReleaseList rl;
  LockGuard g(as_cs(self)->lock);
  drop_references(as_cs(self)->st, rl);
  return 0;
}

PyObject* cs_repr(PyObject* self) {
  bool closed, failed, busy, active, watcher;
  {
    LockGuard g(as_cs(self)->lock);
    const ClientState& s = as_cs(self)->st;
    closed = s.closed;
    failed = s.error != nullptr;
    busy = s.busy;
    active = s.exchange_active;
    watcher = s.slot.present();
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  return PyUnicode_FromFormat(
      "H1ClientState(closed=%s, failed=%s, busy=%s, exchange_active=%s, watcher=%s)", b(closed),
      b(failed), b(busy), b(active), b(watcher));
}

// ---- the exchange ------------------------------------------------------------------------------

PyObject* m_try_begin_exchange(PyObject* self, PyObject*) {
  LockGuard g(as_cs(self)->lock);
  return py_bool(begin_exchange(as_cs(self)->st));
}

PyObject* m_begin_send(PyObject* self, PyObject*) {
  Result r(2);
  if (!r.ok()) return nullptr;
  PyObject* transport = nullptr;
  PyObject* done = nullptr;
  {
    LockGuard g(as_cs(self)->lock);
    const ClientState& s = as_cs(self)->st;
    if (s.error == nullptr) {
      if (!s.closed) transport = Py_XNewRef(s.transport);
      if (s.slot.present()) done = s.slot.new_done_ref();
    }
  }
  r.set(0, transport);
  r.set(1, done);
  return r.release();
}

PyObject* m_exchange_started(PyObject* self, PyObject*) {
  LockGuard g(as_cs(self)->lock);
  as_cs(self)->st.exchange_active = true;
  Py_RETURN_NONE;
}

const py::Param kScopeParam[] = {{"scope", true}};
const py::Signature kStoreWriterSig("H1ClientState.store_writer()", kScopeParam);

PyObject* m_store_writer(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_fastcall(kStoreWriterSig, args, nargs, kwnames, a)) return nullptr;
  ReleaseList rl;
  LockGuard g(as_cs(self)->lock);
  ClientState& s = as_cs(self)->st;
  if (s.closed) return Py_NewRef(a[0]);
  rl.add(std::exchange(s.writer, Py_NewRef(a[0])));
  Py_RETURN_NONE;
}

PyObject* m_writer_done(PyObject* self, PyObject*) {
  LockGuard g(as_cs(self)->lock);
  as_cs(self)->st.writer_finished = true;
  Py_RETURN_NONE;
}

PyObject* m_take_writer(PyObject* self, PyObject*) {
  PyObject* w;
  {
    LockGuard g(as_cs(self)->lock);
    w = std::exchange(as_cs(self)->st.writer, nullptr);
  }
  return or_none(w);
}

const py::Param kKeepAliveParam[] = {{"resp_keep_alive", true}};
const py::Signature kFinishSig("H1ClientState.finish_exchange()", kKeepAliveParam);

PyObject* m_finish_exchange(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  PyObject* a[1];
  bool keep_alive;
  if (!py::parse_fastcall(kFinishSig, args, nargs, kwnames, a) ||
      !py::arg_bool(a[0], &keep_alive, "resp_keep_alive"))
    return nullptr;
  Result r(3);
  if (!r.ok()) return nullptr;
  ExchangeVerdict v;
  {
    LockGuard g(as_cs(self)->lock);
    v = finish_exchange(as_cs(self)->st, keep_alive);
  }
  r.set(0, py_bool(v.reuse));
  r.set(1, py_bool(v.fully_sent));
  r.set(2, v.transport);
  return r.release();
}

PyObject* m_end_exchange(PyObject* self, PyObject*) {
  LockGuard g(as_cs(self)->lock);
  ClientState& s = as_cs(self)->st;
  if (!s.busy) Py_RETURN_FALSE;
  s.busy = false;
  s.exchange_active = false;
  Py_RETURN_TRUE;
}

// ---- closing -----------------------------------------------------------------------------------

const py::Param kExcParam[] = {{"exc", false}};
const py::Signature kFailSig("H1ClientState.fail()", kExcParam);

PyObject* m_fail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_fastcall(kFailSig, args, nargs, kwnames, a)) return nullptr;
  PyObject* exc = a[0] == Py_None ? nullptr : a[0];
  PyObject* t;
  {
    LockGuard g(as_cs(self)->lock);
    t = fail_connection(as_cs(self)->st, exc);
  }
  return or_none(t);
}

PyObject* m_close_now(PyObject* self, PyObject*) {
  PyObject* t;
  {
    LockGuard g(as_cs(self)->lock);
    t = close_connection(as_cs(self)->st);
  }
  return or_none(t);
}

PyObject* m_upgrade(PyObject* self, PyObject*) {
  PyObject* t;
  {
    LockGuard g(as_cs(self)->lock);
    t = upgrade_connection(as_cs(self)->st);
  }
  return or_none(t);
}

PyObject* m_mark_closed(PyObject* self, PyObject*) {
  Result r(4);
  if (!r.ok()) return nullptr;
  PyObject *transport, *done, *writer;
  bool idle;
  {
    LockGuard g(as_cs(self)->lock);
    ClientState& s = as_cs(self)->st;
    idle = !s.busy;
    transport = close_connection(s);
    writer = std::exchange(s.writer, nullptr);
    done = s.slot.present() ? s.slot.new_done_ref() : nullptr;
  }
  r.set(0, transport);
  r.set(1, done);
  r.set(2, writer);
  r.set(3, py_bool(idle));
  return r.release();
}

const py::Param kValueParam[] = {{"value", true}};
const py::Signature kPeerHttp10Sig("H1ClientState.set_peer_http10()", kValueParam);

PyObject* m_set_peer_http10(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  PyObject* a[1];
  bool v;
  if (!py::parse_fastcall(kPeerHttp10Sig, args, nargs, kwnames, a) ||
      !py::arg_bool(a[0], &v, "value"))
    return nullptr;
  LockGuard g(as_cs(self)->lock);
  as_cs(self)->st.peer_http10 = v;
  Py_RETURN_NONE;
}

PyObject* m_is_dead(PyObject* self, PyObject*) {
  LockGuard g(as_cs(self)->lock);
  const ClientState& s = as_cs(self)->st;
  return py_bool(s.closed || s.error != nullptr);
}

PyObject* m_transport_ref(PyObject* self, PyObject*) {
  PyObject* t;
  {
    LockGuard g(as_cs(self)->lock);
    t = Py_XNewRef(as_cs(self)->st.transport);
  }
  return or_none(t);
}

// ---- the idle watcher --------------------------------------------------------------------------

const py::Param kDoneParam[] = {{"done", true}};
const py::Signature kArmSig("H1ClientState.arm_watcher()", kDoneParam);

PyObject* m_arm_watcher(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_fastcall(kArmSig, args, nargs, kwnames, a)) return nullptr;
  LockGuard g(as_cs(self)->lock);
  ClientState& s = as_cs(self)->st;
  if (!may_arm_watcher(s)) Py_RETURN_FALSE;
  s.exchange_active = false;
  s.slot.arm(Py_NewRef(a[0]));
  Py_RETURN_TRUE;
}

const py::Param kHandleParam[] = {{"handle", true}};
const py::Signature kStoreHandleSig("H1ClientState.store_watcher_handle()", kHandleParam);

PyObject* m_store_watcher_handle(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_fastcall(kStoreHandleSig, args, nargs, kwnames, a)) return nullptr;
  bool stored;
  {
    LockGuard g(as_cs(self)->lock);
    ClientState& s = as_cs(self)->st;
    stored = s.slot.offer_handle(a[0], s.closed);
  }
  if (stored) Py_RETURN_NONE;
  return Py_NewRef(a[0]);
}

const py::Param kCompletedParams[] = {{"data", false}, {"error", false}};
const py::Signature kCompletedSig("H1ClientState.watcher_completed()", kCompletedParams);

PyObject* m_watcher_completed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_fastcall(kCompletedSig, args, nargs, kwnames, a)) return nullptr;
  PyObject* data = a[0] == Py_None ? nullptr : a[0];
  PyObject* error = a[1] == Py_None ? nullptr : a[1];
  std::string_view unused;
  if (data != nullptr && !py::arg_bytes(data, &unused, "data")) return nullptr;
  Result r(2);
  if (!r.ok()) return nullptr;
  WatchOutcome w;
  {
    ReleaseList rl;
    LockGuard g(as_cs(self)->lock);
    w = watcher_completed(as_cs(self)->st, data, error, rl);
  }
  r.set(0, PyLong_FromLong(w.verdict));  // a small int: cached, never fails
  r.set(1, w.transport);
  return r.release();
}

PyObject* m_watcher_aborted(PyObject* self, PyObject*) {
  LockGuard g(as_cs(self)->lock);
  as_cs(self)->st.slot.complete();
  Py_RETURN_NONE;
}

PyObject* m_watcher_done(PyObject* self, PyObject*) {
  PyObject* done = nullptr;
  {
    LockGuard g(as_cs(self)->lock);
    const WatcherSlot& slot = as_cs(self)->st.slot;
    if (slot.present()) done = slot.new_done_ref();
  }
  return or_none(done);
}

PyObject* m_take_watcher_handle(PyObject* self, PyObject*) {
  PyObject* h = nullptr;
  {
    LockGuard g(as_cs(self)->lock);
    WatcherSlot& slot = as_cs(self)->st.slot;
    if (slot.present()) h = slot.take_handle();
  }
  return or_none(h);
}

PyObject* m_take_watcher_handoff(PyObject* self, PyObject*) {
  Result r(3);
  if (!r.ok()) return nullptr;
  PyObject *handle = nullptr, *data = nullptr, *error = nullptr;
  {
    ReleaseList rl;
    LockGuard g(as_cs(self)->lock);
    WatcherSlot& slot = as_cs(self)->st.slot;
    if (slot.present()) {
      handle = slot.take_handle();
      data = slot.take_data();
      error = slot.take_error();
      slot.clear(rl);
    }
  }
  r.set(0, handle);
  r.set(1, data);
  r.set(2, error);
  return r.release();
}

PyObject* m_take_watcher_result(PyObject* self, PyObject*) {
  Result r(2);
  if (!r.ok()) return nullptr;
  PyObject *data, *error;
  {
    ReleaseList rl;
    LockGuard g(as_cs(self)->lock);
    as_cs(self)->st.slot.take_result(&data, &error, rl);
  }
  r.set(0, data);
  r.set(1, error);
  return r.release();
}

// ---- properties --------------------------------------------------------------------------------

template <bool ClientState::*F>
PyObject* g_flag(PyObject* self, void*) {
  LockGuard g(as_cs(self)->lock);
  return py_bool(as_cs(self)->st.*F);
}

PyObject* g_codec(PyObject* self, void*) {
  LockGuard g(as_cs(self)->lock);
  return Py_NewRef(as_cs(self)->st.codec);
}

PyObject* g_error(PyObject* self, void*) {
  PyObject* e;
  {
    LockGuard g(as_cs(self)->lock);
    e = Py_XNewRef(as_cs(self)->st.error);
  }
  return or_none(e);
}

PyObject* g_has_watcher(PyObject* self, void*) {
  LockGuard g(as_cs(self)->lock);
  return py_bool(as_cs(self)->st.slot.present());
}

// ---- the type ----------------------------------------------------------------------------------

#define NOARGS(name, f, doc) CV_NOARGS_METHOD("H1ClientState", name, f, doc)

PyMethodDef kMethods[] = {
    NOARGS("try_begin_exchange", m_try_begin_exchange,
           "Claims the idle connection for one exchange and starts a new message on the codec "
           "(its read buffer kept). False when an exchange holds the connection already."),
    NOARGS("begin_send", m_begin_send,
           "(transport, watcher_done): the transport to write the request with (None: the "
           "request is not sent) and the watcher's done event, or None. (None, None) once the "
           "connection has failed."),
    NOARGS("exchange_started", m_exchange_started,
           "Marks the request as being written: a watcher read completing from now on is the "
           "response's first read."),
    {"store_writer", CV_FASTCALL(m_store_writer), METH_FASTCALL | METH_KEYWORDS,
     "store_writer($self, scope)\n--\n\n"
     "Keeps the scope of the task writing the request body, replacing any earlier one. Returns "
     "None, or scope itself when the connection is closed."},
    NOARGS("writer_done", m_writer_done, "Records that the request body was sent in full."),
    NOARGS("take_writer", m_take_writer,
           "Takes the stored body writer scope out of the state, or None."),
    {"finish_exchange", CV_FASTCALL(m_finish_exchange), METH_FASTCALL | METH_KEYWORDS,
     "finish_exchange($self, resp_keep_alive)\n--\n\n"
     "(reuse, fully_sent, transport): the connection is reused only when the response allowed "
     "keep-alive, the request was sent in full and the connection is still open and healthy; "
     "otherwise it is closed in this step and the transport to close comes back."},
    NOARGS("end_exchange", m_end_exchange,
           "Releases the exchange's claim: True when one was held (wake the waiters for an idle "
           "connection), else False."),
    {"fail", CV_FASTCALL(m_fail), METH_FASTCALL | METH_KEYWORDS,
     "fail($self, exc=None)\n--\n\n"
     "Stores exc unless an error is stored already, closes the connection and returns the "
     "transport to close, or None when it was handed out before."},
    NOARGS("close_now", m_close_now,
           "Closes the connection without an error; returns the transport to close, or None."),
    NOARGS("upgrade", m_upgrade,
           "Hands the transport over for a protocol switch: the connection is closed and "
           "upgraded, and later closing transitions return None."),
    NOARGS("mark_closed", m_mark_closed,
           "(transport, done, writer, idle): closes the connection and takes the body writer; "
           "done is the watcher's event when a watcher is present; idle tells that no exchange "
           "held the connection."),
    {"set_peer_http10", CV_FASTCALL(m_set_peer_http10), METH_FASTCALL | METH_KEYWORDS,
     "set_peer_http10($self, value)\n--\n\nRecords whether the peer speaks HTTP/1.0."},
    NOARGS("is_dead", m_is_dead, "True when the connection is closed or has failed."),
    NOARGS("transport_ref", m_transport_ref, "The transport, not taken, or None."),
    {"arm_watcher", CV_FASTCALL(m_arm_watcher), METH_FASTCALL | METH_KEYWORDS,
     "arm_watcher($self, done)\n--\n\n"
     "Arms the idle watcher with its done event: True on an open, healthy connection with a "
     "transport and no watcher; otherwise False and done is not kept."},
    {"store_watcher_handle", CV_FASTCALL(m_store_watcher_handle), METH_FASTCALL | METH_KEYWORDS,
     "store_watcher_handle($self, handle)\n--\n\n"
     "Keeps the watcher task's handle. Returns None, or handle itself when the connection is "
     "closed, no watcher is armed or a handle is stored already."},
    {"watcher_completed", CV_FASTCALL(m_watcher_completed), METH_FASTCALL | METH_KEYWORDS,
     "watcher_completed($self, data=None, error=None)\n--\n\n"
     "Reports the watcher's read: (verdict, transport) with an H1_WATCH_* verdict; the "
     "transport comes only with H1_WATCH_IDLE_EOF, the connection having been closed."},
    NOARGS("watcher_aborted", m_watcher_aborted,
           "Marks a present watcher completed without a result."),
    NOARGS("watcher_done", m_watcher_done, "The watcher's done event, or None."),
    NOARGS("take_watcher_handle", m_take_watcher_handle,
           "Takes the watcher task's handle, or None."),
    NOARGS("take_watcher_handoff", m_take_watcher_handoff,
           "(handle, data, error): the finished watcher's handle and its read, to be treated as "
           "the response's first read; the watcher slot is cleared. All None without a watcher."),
    NOARGS("take_watcher_result", m_take_watcher_result,
           "(data, error): takes the watcher's read; the slot is freed when its handle was "
           "taken already. (None, None) without a watcher."),
    {nullptr, nullptr, 0, nullptr},
};

#undef NOARGS

PyGetSetDef kGetters[] = {
    {"busy", g_flag<&ClientState::busy>, nullptr, "An exchange holds the connection.", nullptr},
    {"codec", g_codec, nullptr, "The connection's H1Codec.", nullptr},
    {"error", g_error, nullptr, "The first error stored by fail(), or None.", nullptr},
    {"closed", g_flag<&ClientState::closed>, nullptr, "The connection can serve no more.",
     nullptr},
    {"upgraded", g_flag<&ClientState::upgraded>, nullptr,
     "The transport was handed over by upgrade().", nullptr},
    {"has_watcher", g_has_watcher, nullptr, "A watcher is armed or completed.", nullptr},
    {"peer_http10", g_flag<&ClientState::peer_http10>, nullptr,
     "The peer is known to speak HTTP/1.0.", nullptr},
    {"writer_finished", g_flag<&ClientState::writer_finished>, nullptr,
     "The request body was sent in full.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("H1ClientState(codec, transport)\n--\n\n"
                                  "The connection state of one HTTP/1 client connection.")},
    {Py_tp_new, reinterpret_cast<void*>(cs_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cs_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(cs_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(cs_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(cs_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetters},
    {0, nullptr},
};

py::OnceCell type_cell;

}  // namespace

PyTypeObject* client_state_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] {
    return py::create_type("H1ClientState", sizeof(ClientStateObject),
                           py::kSubclassable | py::kGc, kSlots);
  }));
}

}  // namespace corvale::h1_py
