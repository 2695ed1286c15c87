// H2Streams: the binding of the engine's HTTP/2 connection state.
//
// Every decision is the engine's (engine/http2/conn_state.h); this file converts arguments,
// takes the locks, calls the engine and turns its answers into Python objects. Two locks: the
// state lock guards the ConnectionState (and the driver's two task handles), the decoder lock
// guards the frame decoder. Every method takes the state lock at most once; receive and prime
// take only the decoder lock; the acknowledgement of our SETTINGS takes the state lock, then
// the decoder lock inside it.
//
// References: the engine stores handles as opaque pointers, each one strong reference owned
// here. Whatever leaves the state during a call is in the engine's `dropped` list; StateLock
// moves it into a ReleaseList when it unlocks, and the list releases the references after the
// lock (declare the ReleaseList before the StateLock). Handles handed out in results get their
// own reference while the lock is held and are wrapped into Python objects after it.
#include "src/h2/streams.h"

#include <new>
#include <string_view>
#include <utility>

#include "engine/http2/conn_state.h"
#include "src/errors/errors.h"
#include "src/h2/codec.h"
#include "src/h2/events.h"
#include "src/h2/stream_state.h"
#include "src/h2/verdicts.h"
#include "src/http/header_map.h"
#include "src/h2/write_batch.h"
#include "src/py/args.h"
#include "src/py/gc.h"
#include "src/py/lock.h"
#include "src/py/methods.h"
#include "src/py/once.h"
#include "src/py/results.h"
#include "src/py/types.h"

namespace corvale::h2_py {

using h2::ConnectionState;
using h2::ConnError;
using h2::Handle;
using h2::StoppedStream;
using py::LockGuard;
using py::ReleaseList;

namespace {

// ---- the object --------------------------------------------------------------------------------

struct Inner {
  // The decoder is told the role at construction because a server's decoder first has to match the
  // client preface, which a client does not receive. Both members are built from the same config,
  // so their roles cannot differ.
  explicit Inner(const h2::ConnConfig& c) noexcept : st(c), decoder(c.is_server) {}
  ConnectionState st;  // state lock
  h2::Codec decoder;   // decoder lock
  // Null until store_task_handles runs and null again once take_read_handle has handed the
  // reference out. While set, the object owns one reference, which traverse visits and clear or
  // dealloc releases.
  PyObject* read_handle = nullptr;  // state lock; strong
  PyObject* pump_handle = nullptr;  // state lock; strong
};

// The Python object. Two separate locks let received bytes be decoded without holding up methods
// that work on the connection state. When both are needed the order is state lock first, decoder
// lock second; taking them the other way round anywhere could deadlock with the SETTINGS
// acknowledgement in recv_settings.
struct StreamsObject {
  PyObject_HEAD
  py::ObjLock state_lock;
  py::ObjLock decoder_lock;
  Inner in;
};

// An unchecked cast, so callers must pass an H2Streams or an instance of a subclass of it. For
// methods and slots of this type, Python has already made sure of that for self.
StreamsObject* as_so(PyObject* o) { return reinterpret_cast<StreamsObject*>(o); }
PyObject* obj(Handle h) { return static_cast<PyObject*>(h); }
Handle handle_of(PyObject* o) { return static_cast<Handle>(o); }

// The state lock; on unlock the references that left the state go to `rl`.
class StateLock {
 public:
  // Takes the lock at once and remembers where the dropped references go. The ReleaseList is held
  // by reference, so it has to outlive this guard; declaring it first in the same scope gives
  // that, since C++ destroys locals in reverse order.
  StateLock(PyObject* self, ReleaseList& rl) noexcept : o_(as_so(self)), rl_(rl) {
    o_->state_lock.lock();
  }
  // A copy would hold the same object pointer and unlock a second time, so copying is ruled out.
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock() { unlock(); }
  // Runs at most once per guard: the first call sets o_ to null, and a later one, such as the
  // destructor's after an explicit unlock, returns at once.
  void unlock() noexcept {
    if (o_ == nullptr) return;
    Vec<Handle>& d = o_->in.st.dropped;
    // Ownership moves from the engine's list to rl and no count changes here. This must happen
    // before the unlock, because dropped is part of the guarded state. Releasing a reference here
    // instead could run a finalizer that calls back into this object while its lock is still held.
    for (Handle h : d) rl_.add(obj(h));
    // Without the clear, the next unlock would hand over the same pointers again and release each
    // reference twice.
    d.clear();
    o_->state_lock.unlock();
    o_ = nullptr;
  }

 private:
  StreamsObject* o_;
  ReleaseList& rl_;
};

// The reference is unguarded. Use it while a StateLock on the same object is alive, and copy out
// or take a reference to whatever is needed after the unlock.
ConnectionState& st(PyObject* self) { return as_so(self)->in.st; }

// ---- errors and results ------------------------------------------------------------------------

PyObject* raise(const ConnError& e) {
  // Turns an engine error into the Python exception for its kind and gives back the result of
  // raise(), which methods return directly. Callers do this after their lock scope has ended,
  // since building an exception creates Python objects. The switch has no default and each case
  // returns, so a new kind needs its own case here or it reaches the unreachable marker below.
  switch (e.kind) {
    case ConnError::Kind::Protocol:
      return errors::h2_protocol_error(e.reason, e.message).raise();
    case ConnError::Kind::FlowControl:
      return errors::h2_flow_control_error().raise();
    case ConnError::Kind::Stream:
      return errors::h2_library_stream_error(e.stream_id, e.reason).raise();
    case ConnError::Kind::State:
      return errors::proto_error_to_py(e.state_error.to_proto()).raise();
    case ConnError::Kind::User:
      return errors::h2_user_error(e.user_kind).raise();
    case ConnError::Kind::Outbound:
      return errors::outbound_error_to_py(e.outbound).raise();
    case ConnError::Kind::Value:
      return py::PendingError::value_error(e.message).raise();
  }
  CV_UNREACHABLE("a known connection error kind");
}

PyObject* py_int(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
// An empty optional becomes None, which keeps "no limit" apart from a limit of 0.
PyObject* py_opt_int(std::optional<uint64_t> v) { return v ? py_int(*v) : Py_NewRef(Py_None); }
using py::bool_of;

// Takes a reference to each handle while the lock is held; list_of consumes them after it.
void take_refs(const Vec<Handle>& handles) {
  // The engine's lists hold bare pointers. Once the state lock is released, another call, or the
  // ReleaseList at the end of the same scope, may drop the last reference to a handle. The extra
  // reference taken here keeps it alive until list_of has put it into a list.
  for (Handle h : handles) Py_INCREF(obj(h));
}

// A list of handles whose references were taken (all dropped on failure).
PyObject* list_of(const Vec<Handle>& refs) {
  // Consumes one reference per handle whether it succeeds or not, so a caller must have run
  // take_refs on the same vector exactly once. Calling it without take_refs would release
  // references that belong to the state.
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(refs.size()));
  if (l == nullptr) {
    for (Handle h : refs) Py_DECREF(obj(h));
    return nullptr;
  }
  for (std::size_t i = 0; i < refs.size(); ++i)
    PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), obj(refs[i]));
  // PyList_SET_ITEM steals the reference it is given, so the list now owns those taken by
  // take_refs and nothing is left to release.
  return l;
}

// New references to the handles of stopped streams, taken under the lock.
struct StopRef {
  // Strong, and consumed by stop_pairs. The stop beside it is a copy, so the pair can be used
  // after the state has moved on or forgotten the stream.
  PyObject* handle;
  h2::Stop stop;
};

// Call it with the state lock held. A stream that is being stopped may have its handle in the
// dropped list as well, and that reference is released as soon as the lock scope ends, before
// stop_pairs runs. The new reference taken here is what keeps the handle valid in between.
Vec<StopRef> stop_refs(const Vec<StoppedStream>& v) {
  Vec<StopRef> out;
  out.reserve(v.size());
  for (const StoppedStream& s : v) out.push_back(StopRef{Py_NewRef(obj(s.handle)), s.stop});
  return out;
}

// [(handle, H2Stopped), ...]; every reference given is consumed.
PyObject* stop_pairs(Vec<StopRef>& refs) {
  // Builds the list after the lock. A failure does not end the loop, because the remaining entries
  // still own references. With three entries and a failure at the second, the list is cleared,
  // which also frees the first pair, and the third handle is released in the next round; the
  // result is null with the error set.
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(refs.size()));
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (l == nullptr) {
      // Reached when the list could not be created or was dropped after an earlier pair failed:
      // this handle has no list to go into, so its reference is released here.
      Py_DECREF(refs[i].handle);
      continue;
    }
    PyObject* t = py::tuple_of({refs[i].handle, new_stopped(refs[i].stop)});
    if (t == nullptr) {
      // The list may still have empty slots at this point. Freeing a list skips null slots, so the
      // pairs stored so far are released properly, and the null l makes later rounds only release
      // their handles.
      Py_CLEAR(l);
      continue;
    }
    PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), t);
  }
  return l;
}

// ---- construction ------------------------------------------------------------------------------

const py::Param kNewParams[] = {
    {"role", true},
    {"initial_window_size", true, true},
    {"connection_window", true, true},
    {"max_frame_size", true, true},
    {"max_header_list_size", true, true},
    {"max_send_buf_size", true, true},
    {"max_concurrent_streams", false, true},
    {"max_pending_accept_reset_streams", false, true},
    {"max_local_error_reset_streams", false, true},
    {"data_frame_budget", false, true},
    {"auto_date_header", false, true},
    {"enable_push", false, true},
};
// The order of kNewParams is the index order of the array that parse_tuple fills and
// convert_config reads as a[0] to a[11]. Inserting a parameter in the middle shifts the indexes
// after it, so both places have to change together.
const py::Signature kNewSig("H2Streams()", kNewParams);

// Converts the parsed arguments into c and stops at the first bad one with the error set, which
// leaves c partly filled; so_new then throws it away. The role is only read as text here and is
// checked by the caller. The view in role points into the argument, so it must not outlive the
// call.
bool convert_config(PyObject* const* a, std::string_view* role, h2::ConnConfig* c) {
  if (!py::arg_str(a[0], role, "role")) return false;
  // These five are required by the signature, so their entries are not null here. The sixth,
  // max_concurrent_streams, may be left out and is passed on without a check for that.
  if (!py::arg_int(a[1], &c->initial_window_size, "initial_window_size") ||
      !py::arg_int(a[2], &c->connection_window, "connection_window") ||
      !py::arg_int(a[3], &c->max_frame_size, "max_frame_size") ||
      !py::arg_int(a[4], &c->max_header_list_size, "max_header_list_size") ||
      !py::arg_int(a[5], &c->max_send_buf_size, "max_send_buf_size") ||
      !py::arg_opt_int(a[6], &c->max_concurrent_streams, "max_concurrent_streams"))
    return false;
  // The conversion is skipped when the argument is left out, so the default already in ConnConfig
  // stands. Unlike the cap below, this one does not take None to mean no cap.
  if (a[7] && !py::arg_int(a[7], &c->max_pending_accept_reset_streams,
                           "max_pending_accept_reset_streams"))
    return false;
  // Omitted: the default cap; None: no cap.
  if (a[8] && !py::arg_opt_int(a[8], &c->max_local_error_reset_streams,
                               "max_local_error_reset_streams"))
    return false;
  if (!py::arg_opt_int(a[9], &c->data_frame_budget, "data_frame_budget")) return false;
  if (a[10] && !py::arg_bool(a[10], &c->auto_date_header, "auto_date_header")) return false;
  // Leaving enable_push out and passing None mean the same here: the field keeps the value
  // ConnConfig starts with. The local bool makes sure the field is written only after the
  // conversion has succeeded.
  if (a[11] && a[11] != Py_None) {
    bool push;
    if (!py::arg_bool(a[11], &push, "enable_push")) return false;
    c->enable_push = push;
  }
  return true;
}

// Does all the checking before it allocates: arguments, then role, then the engine's check of the
// whole config. A bad call therefore fails without an object ever existing, and dealloc does not
// have to deal with one that is half configured.
PyObject* so_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[std::size(kNewParams)];
  if (!py::parse_tuple(kNewSig, args, kwargs, a)) return nullptr;
  std::string_view role;
  h2::ConnConfig c;
  if (!convert_config(a, &role, &c)) return nullptr;
  if (role != "client" && role != "server") return raise_role_error(a[0]);
  // Must come before validate_config and new_instance: both take the config with the role in it,
  // and the decoder inside Inner is constructed from this flag.
  c.is_server = role == "server";
  if (auto e = h2::validate_config(c)) return py::PendingError::value_error(*e).raise();
  StreamsObject* self = py::new_instance(type, &StreamsObject::in, c);
  if (self == nullptr) return nullptr;
  // new_instance is given just the in member to construct, so the locks are built in place here.
  // This has to be done before self is returned, as the first method call will lock one of them.
  new (&self->state_lock) py::ObjLock();
  new (&self->decoder_lock) py::ObjLock();
  return reinterpret_cast<PyObject*>(self);
}

// Every reference the state holds, for clear and dealloc (not the GOAWAY debug data, which
// dealloc adds: it is bytes and takes no part in cycles).
void take_references(Inner& in, ReleaseList& rl) {
  // Moves references into rl and wipes the place each came from, so that none is released twice.
  // so_clear calls this with the state lock held; so_dealloc calls it without, since nobody else
  // can reach the object by then. After a clear the object may still be called for a while: it
  // then finds no stream records and no task handles.
  for (auto& [sid, r] : in.st.streams) rl.add(obj(r.handle));
  in.st.streams.clear();
  // Just the exception form of the stored error owns a Python reference. An error stored as a
  // message is left in place, so the connection still counts as failed after a clear.
  if (in.st.stored_error.kind == h2::StoredError::Kind::Object) {
    rl.add(obj(in.st.stored_error.object));
    in.st.stored_error = h2::StoredError();
  }
  py::take_into(in.read_handle, rl);
  py::take_into(in.pump_handle, rl);
}

void so_dealloc(PyObject* self) {
  // Untracking comes first, so that a collection started by the releases below does not traverse
  // an object that is being taken apart.
  PyObject_GC_UnTrack(self);
  {
    // The inner scope ends before destroy_instance, so the references are released while the C++
    // members still exist. No StateLock is used, because the reference count has reached zero and
    // no other thread can hold the object.
    ReleaseList rl;
    Inner& in = as_so(self)->in;
    take_references(in, rl);
    // The exchange leaves null behind, so the state no longer names an object whose reference is
    // about to be released.
    if (in.st.peer_goaway) rl.add(obj(std::exchange(in.st.peer_goaway->debug_data, nullptr)));
    // With no StateLock in this function, nothing else empties the dropped list, so it is moved
    // over by hand.
    for (Handle h : in.st.dropped) rl.add(obj(h));
    in.st.dropped.clear();
  }
  py::destroy_instance(self, &StreamsObject::in);
}

int so_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  py::TraverseGuard g(as_so(self)->state_lock);
  // If the lock is not obtained, the state may be in the middle of a change and must not be read.
  // Reporting fewer references is harmless to the collector: the objects held here then look
  // referenced from outside and stay alive, so a garbage cycle is at worst collected in a later
  // pass.
  if (!g.locked()) return 0;
  const Inner& in = as_so(self)->in;
  // The visits must match what take_references moves out: stream handles, a stored exception and
  // the two task handles. A new field that owns a reference which can be part of a cycle belongs
  // in both functions. The dropped list needs no visit, as StateLock empties it before the lock is
  // released.
  for (const auto& [sid, r] : in.st.streams) Py_VISIT(obj(r.handle));
  if (in.st.stored_error.kind == h2::StoredError::Kind::Object)
    Py_VISIT(obj(in.st.stored_error.object));
  Py_VISIT(in.read_handle);
  Py_VISIT(in.pump_handle);
  return 0;
}

int so_clear(PyObject* self) {
  ReleaseList rl;
  StateLock g(self, rl);
  // References are gathered under the lock and released when rl is destroyed, after g has
  // unlocked. A handle whose finalizer calls a method of this object would otherwise meet a lock
  // that its own thread holds.
  take_references(as_so(self)->in, rl);
  return 0;
}

PyObject* so_repr(PyObject* self) {
  // Plain values are copied out under one hold of the lock, so they belong to the same moment, and
  // the string is built after it. In the text, streams is the number of records in the map while
  // active is the engine's own count, so the two can differ.
  bool server, failed, goaway;
  unsigned long long records, active;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    const ConnectionState& s = st(self);
    server = s.is_server;
    records = s.streams.size();
    active = s.num_streams;
    failed = s.stored_error.is_set();
    goaway = s.peer_goaway.has_value();
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  return PyUnicode_FromFormat("H2Streams(role=%s, streams=%llu, active=%llu, failed=%s, goaway=%s)",
                              server ? "server" : "client", records, active, b(failed), b(goaway));
}

// ---- properties --------------------------------------------------------------------------------

// Reads one value under the state lock and converts it after.
template <class F>
PyObject* read_state(PyObject* self, F&& f) {
  // The type of v is whatever f returns. For the getters below that is a PyObject pointer, which
  // means the conversion to Python happens inside f, with the lock held. An f that returned
  // something else would need a conversion of its own before the return.
  decltype(f(std::declval<const ConnectionState&>())) v;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    v = f(st(self));
  }
  return v;
}

// The expression sees the state as s and has to yield a new reference. It runs under the state
// lock, so it should stay with ints, bools and None; anything that can run Python code could call
// back into the object and block on the lock.
#define STATE_GETTER(name, expr)                                                       \
  PyObject* name(PyObject* self, void*) {                                              \
    return read_state(self, [](const ConnectionState& s) -> PyObject* { return expr; }); \
  }

STATE_GETTER(g_is_server, bool_of(s.is_server))
STATE_GETTER(g_graceful, bool_of(s.graceful))
STATE_GETTER(g_shutdown_final, bool_of(s.shutdown_final))
STATE_GETTER(g_goaway_replied, bool_of(s.goaway_replied))
STATE_GETTER(g_num_streams, py_int(s.num_streams))
STATE_GETTER(g_num_open_streams, py_int(s.num_open_streams))
STATE_GETTER(g_stream_limit, py_opt_int(s.stream_limit))
STATE_GETTER(g_max_stream_id, py_int(s.max_stream_id))
STATE_GETTER(g_last_processed_id, py_int(s.last_processed_id))
STATE_GETTER(g_local_error_resets, py_int(s.local_error_resets))
STATE_GETTER(g_max_local_error_reset_streams, py_opt_int(s.max_local_error_reset_streams))
STATE_GETTER(g_max_pending_accept_reset_streams, py_int(s.max_pending_accept_reset_streams))
STATE_GETTER(g_conn_send_window, PyLong_FromLong(s.conn_send_flow.window()))
STATE_GETTER(g_conn_recv_available, PyLong_FromLong(s.conn_recv_flow.available()))
STATE_GETTER(g_peer_max_frame_size, py_int(s.peer_max_frame_size))
STATE_GETTER(g_peer_initial_window_size, py_int(s.peer_initial_window_size))
STATE_GETTER(g_peer_max_concurrent_streams, py_opt_int(s.peer_max_concurrent_streams))
STATE_GETTER(g_budget_available, py_int(s.data_frame_budget.available()))
STATE_GETTER(g_budget_empty_frames, py_int(s.data_frame_budget.empty_frames()))

#undef STATE_GETTER

// Python objects are created under the state lock here: ints, bools and None run no code and
// release nothing, so they cannot call back into the object.

// ---- introspection and test hooks --------------------------------------------------------------

const py::Param kSidParam[] = {{"sid", true}};

// A method of one u32 `sid` argument that reads (or sets) the state under the lock.
template <const char* FName, class F>
PyObject* sid_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     F&& f) {
  // Arguments are parsed before the lock is taken, so a bad sid raises without touching the state.
  // The body then runs under the lock and its result is created there too, which suits bodies
  // returning None, an int, a bool or a str. Methods that build records of other types, such as
  // aclose_body, are written out instead.
  PyObject* a[1];
  uint32_t sid;
  if (!py::parse_fastcall(py::Signature(FName, kSidParam), args, nargs, kwnames, a) ||
      !py::arg_int(a[0], &sid, "sid"))
    return nullptr;
  ReleaseList rl;
  StateLock g(self, rl);
  return f(st(self), sid);
}

// The method name goes into a named array because a string literal cannot be a template argument.
// A body may contain commas only inside parentheses: the preprocessor does not treat braces as
// grouping, so a comma directly between braces would split the body into two macro arguments.
#define SID_METHOD(fn, pyname, body)                                                           \
  constexpr char fn##_name[] = "H2Streams." pyname "()";                                       \
  PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {   \
    return sid_method<fn##_name>(self, args, nargs, kwnames,                                   \
                                 [](ConnectionState& s, uint32_t sid) -> PyObject* { body }); \
  }

// For an unknown id, has_stream and is_recv_end_stream answer False, while the stream_* readers
// below answer None. That keeps a missing stream apart from one whose value is 0:
// stream_send_buffered gives 0 for a known stream with nothing buffered and None for one without a
// record.
SID_METHOD(m_has_stream, "has_stream", return bool_of(s.find(sid) != nullptr);)
SID_METHOD(m_is_recv_end_stream, "is_recv_end_stream", {
  const h2::StreamRecord* r = s.find(sid);
  return bool_of(r && r->state.is_recv_end_stream());
})
SID_METHOD(m_stream_state, "stream_state", {
  const h2::StreamRecord* r = s.find(sid);
  if (r == nullptr) Py_RETURN_NONE;
  String t = r->state.text();
  return PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
})
SID_METHOD(m_stream_recv_unreleased, "stream_recv_unreleased", {
  const h2::StreamRecord* r = s.find(sid);
  return r ? py_int(r->recv_unreleased) : Py_NewRef(Py_None);
})
SID_METHOD(m_stream_recv_reclaimed, "stream_recv_reclaimed", {
  const h2::StreamRecord* r = s.find(sid);
  return r ? bool_of(r->recv_reclaimed) : Py_NewRef(Py_None);
})
SID_METHOD(m_stream_data_budget_charged, "stream_data_budget_charged", {
  const h2::StreamRecord* r = s.find(sid);
  return r ? py_int(r->data_budget_charged) : Py_NewRef(Py_None);
})
SID_METHOD(m_stream_send_buffered, "stream_send_buffered", {
  const h2::StreamRecord* r = s.find(sid);
  return r ? py_int(r->send_buffered) : Py_NewRef(Py_None);
})
SID_METHOD(m_stream_send_window, "stream_send_window", {
  const h2::StreamRecord* r = s.find(sid);
  return r ? py_int(r->send_flow.window_size()) : Py_NewRef(Py_None);
})
SID_METHOD(m_in_reset_store, "in_reset_store", return bool_of(s.reset_store.contains(sid));)
SID_METHOD(m_set_next_stream_id, "set_next_stream_id", s.next_stream_id = sid; Py_RETURN_NONE;)
SID_METHOD(m_set_max_stream_id, "set_max_stream_id", s.max_stream_id = sid; Py_RETURN_NONE;)
SID_METHOD(m_set_last_processed_id, "set_last_processed_id",
           s.last_processed_id = sid; Py_RETURN_NONE;)


// ---- receiving bytes (decoder lock only) ----------------------------------------------------

const py::Param kDataParam[] = {{"data", true}};
const py::Signature kReceiveSig("H2Streams.receive()", kDataParam);
const py::Signature kPrimeSig("H2Streams.prime()", kDataParam);

PyObject* m_receive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  std::string_view data;
  if (!py::parse_fastcall(kReceiveSig, args, nargs, kwnames, a) ||
      !py::arg_bytes(a[0], &data, "data"))
    return nullptr;
  // The lock is passed on unlocked, and receive_batch does its own locking around the decoder.
  // Taking decoder_lock here first would break that arrangement. The view in data points into the
  // argument, which the caller keeps alive for the length of the call.
  return receive_batch(as_so(self)->decoder_lock, as_so(self)->in.decoder, data);
}

PyObject* m_prime(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  std::string_view data;
  if (!py::parse_fastcall(kPrimeSig, args, nargs, kwnames, a) || !py::arg_bytes(a[0], &data, "data"))
    return nullptr;
  // The result is stored under the decoder lock and turned into True, False or None after it. A
  // caller has to tell None from False by identity: both are false in a condition, yet None asks
  // for more bytes and False means that the preface can no longer match.
  h2::PrefaceResult r;
  {
    LockGuard g(as_so(self)->decoder_lock);
    r = as_so(self)->in.decoder.prime(data);
  }
  switch (r) {
    case h2::PrefaceResult::Complete:
      Py_RETURN_TRUE;
    case h2::PrefaceResult::Mismatch:
      Py_RETURN_FALSE;
    case h2::PrefaceResult::NeedMore:
      break;
  }
  Py_RETURN_NONE;
}

// ---- connection control ------------------------------------------------------------------------

PyObject* m_begin(PyObject* self, PyObject*) {
  ReleaseList rl;
  StateLock g(self, rl);
  st(self).begin();
  Py_RETURN_NONE;
}

const py::Param kFrameParam[] = {{"frame", true}};

// The frame argument of a recv_* method: an instance of `type`, its record.
template <class D>
const D* frame_arg(const py::Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  // The pointer returned leads into the frame object itself and takes no reference. It is valid
  // for as long as the caller's arguments are, that is for the current method call, so anything
  // kept longer must be copied or get its own reference. Null means that an exception is set,
  // whether from parsing, from the event type or from a frame of another type.
  PyObject* a[1];
  if (!py::parse_fastcall(sig, args, nargs, kwnames, a)) return nullptr;
  PyTypeObject* t = kEventType<D>();
  if (t == nullptr || !py::arg_instance(a[0], t, "frame")) return nullptr;
  return as_event<D>(a[0]);
}

const py::Signature kRecvSettingsSig("H2Streams.recv_settings()", kFrameParam);

PyObject* m_recv_settings(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  const SettingsEventData* d =
      frame_arg<SettingsEventData>(kRecvSettingsSig, args, nargs, kwnames);
  if (d == nullptr) return nullptr;
  // The two kinds of SETTINGS frame take different paths. An acknowledgement carries no values; it
  // tells that the peer has applied ours, so our decoder may now be held to them. The other kind
  // brings the peer's values, which are copied into Settings and change the state alone.
  if (d->ack) {
    h2::Status e;
    {
      ReleaseList rl;
      StateLock g(self, rl);
      StreamsObject* o = as_so(self);
      // The engine calls this function while the state lock is held and passes it the change to
      // make on the decoder. The decoder lock is therefore taken inside the state lock, the one
      // place where both are held. The change must not take either lock again.
      e = o->in.st.recv_settings_ack([o](auto apply) {
        LockGuard dg(o->decoder_lock);
        apply(o->in.decoder);
      });
    }
    if (e) return raise(*e);
    // An acknowledgement has the same result shape as a settings frame, with nothing initial,
    // nobody to wake and no flags, so the caller can unpack both alike.
    return py::tuple_of({Py_NewRef(Py_False), PyList_New(0), PyLong_FromLong(0)});
  }
  h2::Settings s;
  s.header_table_size = d->header_table_size;
  // The optional bool becomes the number 1 or 0 that the setting has on the wire. When the peer
  // did not send it, the field stays empty, which is different from sending 0.
  if (d->enable_push) s.enable_push = *d->enable_push ? 1u : 0u;
  s.max_concurrent_streams = d->max_concurrent_streams;
  s.initial_window_size = d->initial_window_size;
  s.max_frame_size = d->max_frame_size;
  s.max_header_list_size = d->max_header_list_size;
  h2::SettingsResult out;
  h2::Status e;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    e = st(self).recv_settings(s, out);
    // References are taken only on success because list_of, which gives them up, runs only then.
    // Taking them on the error path would leak one for each handle.
    if (!e) take_refs(out.wake);
  }
  if (e) return raise(*e);
  return py::tuple_of({bool_of(out.initial), list_of(out.wake), PyLong_FromLong(out.flags)});
}

const py::Signature kRecvPingSig("H2Streams.recv_ping()", kFrameParam);

PyObject* m_recv_ping(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const PingEventData* d = frame_arg<PingEventData>(kRecvPingSig, args, nargs, kwnames);
  if (d == nullptr) return nullptr;
  std::array<unsigned char, 8> payload{};
  PyObject* data = d->data.get();
  // The copy below has a fixed size of 8, so the length is checked first: a shorter payload would
  // be read past its end and a longer one cut short without notice.
  if (PyBytes_GET_SIZE(data) != 8)
    return py::PendingError::value_error("ping payload must be exactly 8 bytes").raise();
  std::memcpy(payload.data(), PyBytes_AS_STRING(data), 8);
  uint8_t flags = 0;
  h2::Status e;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    e = st(self).recv_ping(d->ack, payload, flags);
  }
  if (e) return raise(*e);
  return PyLong_FromLong(flags);
}

const py::Signature kRecvGoAwaySig("H2Streams.recv_go_away()", kFrameParam);

PyObject* m_recv_go_away(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  const GoAwayEventData* d =
      frame_arg<GoAwayEventData>(kRecvGoAwaySig, args, nargs, kwnames);
  if (d == nullptr) return nullptr;
  h2::GoAwayResult out;
  h2::Status e;
  Vec<StopRef> stopped;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    // The engine stores the debug data beyond this call, so it is handed a reference of its own;
    // the one in the frame ends with the frame. goaway_info later hands the same bytes object out
    // again.
    e = st(self).recv_go_away(d->last_stream_id, d->error_code,
                              handle_of(Py_NewRef(d->debug_data.get())), out);
    if (!e) stopped = stop_refs(out.stopped);
  }
  if (e) return raise(*e);
  return py::tuple_of({stop_pairs(stopped), PyLong_FromLong(out.flags)});
}

const py::Param kReasonParam[] = {{"reason", true}};
const py::Signature kSendGoAwaySig("H2Streams.send_goaway()", kReasonParam);

PyObject* m_send_goaway(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* a[1];
  uint32_t r;
  if (!py::parse_fastcall(kSendGoAwaySig, args, nargs, kwnames, a) ||
      !py::arg_int(a[0], &r, "reason"))
    return nullptr;
  ReleaseList rl;
  StateLock g(self, rl);
  // The return value is computed first, then g unlocks, then rl releases. Making the int under the
  // lock is fine because it runs no Python code. Other short methods here rely on the same order.
  return PyLong_FromLong(st(self).send_goaway(r));
}

PyObject* m_begin_graceful_shutdown(PyObject* self, PyObject*) {
  ReleaseList rl;
  StateLock g(self, rl);
  return PyLong_FromLong(st(self).begin_graceful_shutdown());
}

PyObject* m_maybe_goaway_reply(PyObject* self, PyObject*) {
  ReleaseList rl;
  StateLock g(self, rl);
  return PyLong_FromLong(st(self).maybe_goaway_reply());
}

const py::Param kFailParams[] = {{"exc", false}, {"message", false}};
const py::Signature kFailSig("H2Streams.fail()", kFailParams);

PyObject* m_fail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_fastcall(kFailSig, args, nargs, kwnames, a)) return nullptr;
  // The default points to a literal and a given message points into the argument, so the view is
  // valid for the whole call. It is passed along even when exc is given, and the engine chooses
  // between the two.
  std::string_view message = "connection closed";
  if (a[1] && !py::arg_str(a[1], &message, "message")) return nullptr;
  // Omitted and None both become null, meaning that there is no exception object and the message
  // describes the failure. Otherwise this new reference goes to the engine, and this function must
  // not release it.
  PyObject* exc = (a[0] && a[0] != Py_None) ? Py_NewRef(a[0]) : nullptr;
  Vec<StopRef> stopped;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    Vec<StoppedStream> out;
    st(self).fail(handle_of(exc), message, out);
    // Has to run before the scope ends. Failing the connection can put the same handles into the
    // dropped list, and those references are released right after the unlock, while stop_pairs
    // still needs the handles.
    stopped = stop_refs(out);
  }
  return stop_pairs(stopped);
}

PyObject* m_conn_error(PyObject* self, PyObject*) {
  PyObject* exc = nullptr;
  String message;
  bool has_message = false;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    // A reference into the guarded state, so it is used inside this scope only. The exception gets
    // its own reference and the message is copied, because either may change as soon as the lock
    // is gone.
    const h2::StoredError& e = st(self).stored_error;
    if (e.kind == h2::StoredError::Kind::Object) exc = Py_NewRef(obj(e.object));
    if (e.kind == h2::StoredError::Kind::Message) {
      message = e.message;
      has_message = true;
    }
  }
  // The same exception object is handed out on each call, whereas a stored message produces a new
  // exception per call. Callers should not compare results by identity in the second case.
  if (exc) return exc;
  if (!has_message) Py_RETURN_NONE;
  PyObject* type = errors::connection_closed_error();
  if (type == nullptr) return nullptr;
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return nullptr;
  PyObject* r = PyObject_CallOneArg(type, text);
  Py_DECREF(text);
  return r;
}

PyObject* m_goaway_info(PyObject* self, PyObject*) {
  std::optional<h2::PeerGoAway> g_info;
  PyObject* debug = nullptr;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    g_info = st(self).peer_goaway;
    // Copying the record copies just the pointer to the debug bytes, not ownership of them. The
    // extra reference keeps them alive if a later GOAWAY replaces the record before the tuple is
    // built. A recorded GOAWAY has debug data, possibly empty bytes, since recv_go_away passes an
    // object each time.
    if (g_info) debug = Py_NewRef(obj(g_info->debug_data));
  }
  if (!g_info) Py_RETURN_NONE;
  return py::tuple_of({py_int(g_info->last_stream_id), py_int(g_info->error_code), debug});
}

PyObject* m_is_closed(PyObject* self, PyObject*) {
  ReleaseList rl;
  StateLock g(self, rl);
  return bool_of(st(self).is_closed());
}

PyObject* m_is_failed(PyObject* self, PyObject*) {
  ReleaseList rl;
  StateLock g(self, rl);
  return bool_of(st(self).is_failed());
}

PyObject* m_stop_pump(PyObject* self, PyObject*) {
  ReleaseList rl;
  StateLock g(self, rl);
  // Only sets the flag. The pump learns of it from the second item of its next take_pending, so
  // one that is asleep has to be woken by the caller.
  st(self).stopping = true;
  Py_RETURN_NONE;
}

const py::Param kTaskParams[] = {{"read", true}, {"pump", true}};
const py::Signature kStoreTasksSig("H2Streams.store_task_handles()", kTaskParams);

PyObject* m_store_task_handles(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_fastcall(kStoreTasksSig, args, nargs, kwnames, a)) return nullptr;
  ReleaseList rl;
  StateLock g(self, rl);
  Inner& in = as_so(self)->in;
  // The old handle, null on the first call, goes to rl and is released after the unlock, because
  // ending a task object can run arbitrary code. Storing new handles thus replaces the old ones
  // without cancelling or awaiting them.
  rl.add(std::exchange(in.read_handle, Py_NewRef(a[0])));
  rl.add(std::exchange(in.pump_handle, Py_NewRef(a[1])));
  Py_RETURN_NONE;
}

template <PyObject* Inner::*F>
PyObject* m_take_task(PyObject* self, PyObject*) {
  PyObject* h;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    // The state's own reference moves to the caller, so no count changes. Of two threads calling
    // this at once, one gets the handle and the other finds null and returns None, which lets
    // exactly one of them finish the task.
    h = std::exchange(as_so(self)->in.*F, nullptr);
  }
  return py::or_none(h);
}

// ---- receiving streams -------------------------------------------------------------------------

const py::Param kHeadersParams[] = {{"frame", true}, {"spare", false}};
const py::Signature kRecvHeadersSig("H2Streams.recv_headers()", kHeadersParams);

PyObject* m_recv_headers(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_fastcall(kRecvHeadersSig, args, nargs, kwnames, a)) return nullptr;
  PyTypeObject* t = headers_event_type();
  if (t == nullptr || !py::arg_instance(a[0], t, "frame")) return nullptr;
  const HeadersEventData* d = as_event<HeadersEventData>(a[0]);
  // The engine gets plain values and not the Python event: the stream id, the flags and the parsed
  // content length and status. The header fields stay with the event, where the caller already has
  // them.
  h2::HeadersInfo f;
  f.stream_id = d->stream_id;
  f.end_stream = d->end_stream;
  f.informational = d->is_informational();
  f.content_length = d->content_length;
  f.content_length_invalid = d->content_length_invalid;
  f.status = d->status;
  // Null when no spare was given. Otherwise the engine takes over this reference, whether or not
  // it ends up using the spare as the handle of a new stream.
  PyObject* spare = (a[1] && a[1] != Py_None) ? Py_NewRef(a[1]) : nullptr;
  h2::HeadersVerdict v;
  h2::Status e;
  PyObject* handle = nullptr;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    e = st(self).recv_headers(f, handle_of(spare), v);
    // The verdict may name no handle, hence the form of the call that accepts null. When it does
    // name one, the reference must be taken before the unlock, since a stream that has just ended
    // can be removed by another call.
    if (!e) handle = Py_XNewRef(obj(v.handle));
  }
  if (e) return raise(*e);
  return new_verdict(recv_headers_verdict_type,
                     {handle, py_int(v.stream_id), PyLong_FromLong(static_cast<long>(v.kind)),
                      PyLong_FromLong(v.flags), bool_of(v.eof)});
}

const py::Signature kRecvDataSig("H2Streams.recv_data()", kFrameParam);

PyObject* m_recv_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const DataEventData* d = frame_arg<DataEventData>(kRecvDataSig, args, nargs, kwnames);
  if (d == nullptr) return nullptr;
  h2::DataInfo f;
  f.stream_id = d->stream_id;
  f.end_stream = d->end_stream;
  // The engine is given sizes only; the bytes stay in the Python object. In HTTP/2 flow control
  // covers the whole frame payload: 100 data bytes with 20 bytes of padding and the pad length
  // byte use up 121 of the window, although just 100 reach the application. That is why the data
  // length and the flow-controlled length travel separately.
  f.len = static_cast<uint64_t>(PyBytes_GET_SIZE(d->data.get()));
  f.flow_controlled_len = static_cast<uint32_t>(d->flow_controlled_len);
  f.padding = static_cast<uint32_t>(d->padding());
  h2::DataVerdict v;
  h2::Status e;
  PyObject* handle = nullptr;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    e = st(self).recv_data(f, v);
    if (!e) handle = Py_XNewRef(obj(v.handle));
  }
  if (e) return raise(*e);
  // When the data is to be delivered, the verdict carries the frame's own bytes object with one
  // more reference, so the payload is not copied. If not, that slot is null and the caller has no
  // bytes to pass on.
  return new_verdict(recv_data_verdict_type,
                     {handle, v.deliver ? Py_NewRef(d->data.get()) : nullptr,
                      PyLong_FromLong(v.flags), bool_of(v.budgeted), bool_of(v.eof)});
}

const py::Signature kRecvWindowUpdateSig("H2Streams.recv_window_update()", kFrameParam);

PyObject* m_recv_window_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  const WindowUpdateEventData* d = frame_arg<WindowUpdateEventData>(kRecvWindowUpdateSig, args, nargs, kwnames);
  if (d == nullptr) return nullptr;
  // A list, because one frame can free several senders: an update for stream 0 widens the window
  // of the whole connection, which blocked streams share.
  Vec<Handle> woken;
  h2::Status e;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    e = st(self).recv_window_update(d->stream_id, d->increment, woken);
    if (!e) take_refs(woken);
  }
  if (e) return raise(*e);
  return list_of(woken);
}

SID_METHOD(m_accepted, "accepted", s.accepted(sid); Py_RETURN_NONE;)

// ---- resets and capacity release ---------------------------------------------------------------

const py::Signature kRecvResetSig("H2Streams.recv_reset()", kFrameParam);

PyObject* m_recv_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  const RstStreamEventData* d =
      frame_arg<RstStreamEventData>(kRecvResetSig, args, nargs, kwnames);
  if (d == nullptr) return nullptr;
  // Three outcomes: a connection error is raised, an empty p gives None because nobody has to be
  // told, and a filled p gives the tuple. A filled p comes with a handle, as the reference below
  // is taken without a null check.
  std::optional<h2::PeerReset> p;
  h2::Status e;
  PyObject* handle = nullptr;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    e = st(self).recv_reset(d->stream_id, d->error_code, p);
    if (!e && p) handle = Py_NewRef(obj(p->handle));
  }
  if (e) return raise(*e);
  if (!p) Py_RETURN_NONE;
  return py::tuple_of({handle, new_stopped(p->stop), bool_of(p->notify_body),
                       PyLong_FromLong(p->flags)});
}

// A reset verdict whose handle reference was taken under the lock.
PyObject* reset_verdict(PyObject* handle, const h2::ResetVerdict& v) {
  // Runs after the lock and consumes the handle reference. A verdict without a handle or without a
  // stop passes null in that place.
  return new_verdict(reset_verdict_type, {handle, v.stop ? new_stopped(*v.stop) : nullptr,
                                          PyLong_FromLong(v.flags)});
}

const py::Param kResetParams[] = {{"sid", true}, {"reason", true}, {"initiator", false}};
const py::Signature kResetStreamSig("H2Streams.reset_stream()", kResetParams);

PyObject* m_reset_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  PyObject* a[3];
  uint32_t sid, reason;
  // Used when the argument is left out. The text is parsed before the lock is taken, so an unknown
  // initiator raises ValueError and the stream is left as it was.
  std::string_view initiator_text = "user";
  if (!py::parse_fastcall(kResetStreamSig, args, nargs, kwnames, a) ||
      !py::arg_int(a[0], &sid, "sid") || !py::arg_int(a[1], &reason, "reason") ||
      (a[2] && !py::arg_str(a[2], &initiator_text, "initiator")))
    return nullptr;
  std::optional<h2::Initiator> initiator = h2::parse_initiator(initiator_text);
  if (!initiator)
    return py::PendingError::value_error(h2::initiator_error_text(initiator_text)).raise();
  h2::ResetVerdict v;
  PyObject* handle = nullptr;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    // Returns a verdict and no status: unlike reset_on_error, a reset asked for locally has no
    // path here that raises a connection error, so the handle reference is taken without a check.
    v = st(self).reset_stream(sid, reason, *initiator);
    handle = Py_XNewRef(obj(v.handle));
  }
  return reset_verdict(handle, v);
}

const py::Param kSidReasonParams[] = {{"sid", true}, {"reason", true}};
const py::Signature kResetOnErrorSig("H2Streams.reset_on_error()", kSidReasonParams);

PyObject* m_reset_on_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* a[2];
  uint32_t sid, reason;
  if (!py::parse_fastcall(kResetOnErrorSig, args, nargs, kwnames, a) ||
      !py::arg_int(a[0], &sid, "sid") || !py::arg_int(a[1], &reason, "reason"))
    return nullptr;
  h2::ResetVerdict v;
  h2::Status e;
  PyObject* handle = nullptr;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    // Can fail, because resets forced by the peer's violations are counted against a cap. The
    // error then concerns the whole connection, no handle reference is taken and the caller gets
    // an exception in place of a verdict.
    e = st(self).reset_on_error(sid, reason, v);
    if (!e) handle = Py_XNewRef(obj(v.handle));
  }
  if (e) return raise(*e);
  return reset_verdict(handle, v);
}

// Not made with SID_METHOD, since that would build the verdict under the state lock. Here the lock
// covers the engine call and the handle reference, and the Python records are created after it.
constexpr char m_aclose_body_name[] = "H2Streams.aclose_body()";
PyObject* m_aclose_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  uint32_t sid;
  if (!py::parse_fastcall(py::Signature(m_aclose_body_name, kSidParam), args, nargs, kwnames, a) ||
      !py::arg_int(a[0], &sid, "sid"))
    return nullptr;
  h2::ResetVerdict v;
  PyObject* handle = nullptr;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    v = st(self).aclose_body(sid);
    handle = Py_XNewRef(obj(v.handle));
  }
  return reset_verdict(handle, v);
}

const py::Param kReleaseParams[] = {{"sid", true}, {"n", true}};
const py::Signature kReleaseSig("H2Streams.release_capacity()", kReleaseParams);

PyObject* m_release_capacity(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  PyObject* a[2];
  uint32_t sid, n;
  if (!py::parse_fastcall(kReleaseSig, args, nargs, kwnames, a) ||
      !py::arg_int(a[0], &sid, "sid") || !py::arg_int(a[1], &n, "n"))
    return nullptr;
  ReleaseList rl;
  StateLock g(self, rl);
  // The flags tell the caller what to do next and must not be ignored.
  return PyLong_FromLong(st(self).release_capacity(sid, n));
}

const py::Param kReleaseFrameParams[] = {{"sid", true}, {"payload_len", true}};
const py::Signature kReleaseFrameSig("H2Streams.release_data_frame()", kReleaseFrameParams);

PyObject* m_release_data_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* a[2];
  uint32_t sid;
  uint64_t len;
  if (!py::parse_fastcall(kReleaseFrameSig, args, nargs, kwnames, a) ||
      !py::arg_int(a[0], &sid, "sid") || !py::arg_int(a[1], &len, "payload_len"))
    return nullptr;
  ReleaseList rl;
  StateLock g(self, rl);
  st(self).release_data_frame(sid, len);
  Py_RETURN_NONE;
}

// ---- opening streams and sending ---------------------------------------------------------------

PyObject* m_try_claim_slot(PyObject* self, PyObject*) {
  ReleaseList rl;
  StateLock g(self, rl);
  // Claiming is a check and a count in one hold of the lock, so two callers cannot both get the
  // last slot. A claim that succeeds has to end in one of two ways: open_stream turns it into a
  // stream, or release_slot_count gives it back.
  return bool_of(st(self).try_claim_slot());
}

PyObject* m_can_open(PyObject* self, PyObject*) {
  ReleaseList rl;
  StateLock g(self, rl);
  // The answer can be out of date as soon as the lock is released, because another caller may
  // claim the slot first. Use it as a hint and let try_claim_slot decide.
  return bool_of(st(self).can_open());
}

PyObject* m_release_slot_count(PyObject* self, PyObject*) {
  ReleaseList rl;
  StateLock g(self, rl);
  // Call it once per unused claim. Giving back a slot that has become a stream would count that
  // stream out early and let too many be open at once.
  st(self).release_slot_count();
  Py_RETURN_NONE;
}

const py::Param kLimitParam[] = {{"limit", true}};
const py::Signature kApplyLimitSig("H2Streams.apply_stream_limit()", kLimitParam);

PyObject* m_apply_stream_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* a[1];
  // None arrives as an empty optional and removes the limit, while 0 is a real limit that allows
  // no new stream.
  std::optional<uint64_t> limit;
  if (!py::parse_fastcall(kApplyLimitSig, args, nargs, kwnames, a) ||
      !py::arg_opt_int(a[0], &limit, "limit"))
    return nullptr;
  ReleaseList rl;
  StateLock g(self, rl);
  st(self).apply_stream_limit(limit);
  Py_RETURN_NONE;
}


const py::Param kOpenParams[] = {
    {"method", true},   {"target", true}, {"headers", true},         {"end_stream", true},
    {"is_head", true},  {"handle", true}, {"scheme", false, true},   {"authority", false, true},
};
const py::Signature kOpenSig("H2Streams.open_stream()", kOpenParams);

PyObject* m_open_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  // Indexes follow kOpenParams: scheme and authority are a[6] and a[7], keyword-only and optional,
  // and the handle is a[5]. The handle is accepted as any object, because the state just stores it
  // and hands it back.
  PyObject* a[8];
  h2::RequestArgs req;
  http::HeaderFields fields;
  if (!py::parse_fastcall(kOpenSig, args, nargs, kwnames, a) ||
      !py::arg_str(a[0], &req.method, "method") || !py::arg_str(a[1], &req.target, "target") ||
      !http_py::arg_header_fields(a[2], true, &fields, "headers") ||
      !py::arg_bool(a[3], &req.end_stream, "end_stream") ||
      !py::arg_bool(a[4], &req.is_head, "is_head") || !py::arg_opt_str(a[6], &req.scheme, "scheme") ||
      !py::arg_opt_str(a[7], &req.authority, "authority"))
    return nullptr;
  std::optional<uint32_t> sid;
  h2::Status e;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    // The id is assigned and the HEADERS queued under one hold of the lock. HTTP/2 requires new
    // stream ids to appear on the wire in rising order, and two callers could otherwise queue
    // theirs the wrong way round. The fields are moved out and must not be used afterwards; the
    // new handle reference passes to the engine.
    e = st(self).open_stream(req, std::move(fields), handle_of(Py_NewRef(a[5])), sid);
  }
  if (e) return raise(*e);
  // None is not an error: no stream was opened because the connection failed or is going away. The
  // caller can then look at conn_error or goaway_info.
  return sid ? py_int(*sid) : Py_NewRef(Py_None);
}

// An H2SendVerdict, or the bare H2Stopped; the handle reference was taken under the lock.
PyObject* send_result(PyObject* handle, const h2::SendVerdict& v) {
  // A bare stop means the caller gets the H2Stopped record alone. The handle has no place in that
  // result, so its reference is released here. The verdict must have stopped set whenever
  // bare_stop is, as it is read without a check.
  if (v.bare_stop) {
    Py_XDECREF(handle);
    return new_stopped(*v.stopped);
  }
  return new_verdict(send_verdict_type,
                     {py_int(v.sent), v.stopped ? new_stopped(*v.stopped) : nullptr, handle,
                      v.reader_stop ? new_stopped(*v.reader_stop) : nullptr,
                      PyLong_FromLong(v.flags), bool_of(v.done)});
}

const py::Param kRespParams[] = {
    {"sid", true}, {"status", true}, {"headers", true}, {"end_stream", true}};
const py::Signature kRespSig("H2Streams.send_response_head()", kRespParams);

PyObject* m_send_response_head(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* a[4];
  uint32_t sid;
  uint16_t status;
  bool end_stream;
  http::HeaderFields fields;
  if (!py::parse_fastcall(kRespSig, args, nargs, kwnames, a) || !py::arg_int(a[0], &sid, "sid") ||
      !py::arg_int(a[1], &status, "status") || !http_py::arg_header_fields(a[2], true, &fields, "headers") ||
      !py::arg_bool(a[3], &end_stream, "end_stream"))
    return nullptr;
  // Checked before the lock, so fields that are refused leave the stream untouched and the caller
  // may still send a different head for it.
  if (auto e = h2::check_connection_headers(fields)) return errors::outbound_error_to_py(*e).raise();
  h2::SendVerdict v;
  h2::Status e;
  PyObject* handle = nullptr;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    // The fields are moved into the engine, so this call can be made once per conversion. On an
    // error no handle reference is taken, which matches the early return below.
    e = st(self).send_response_head(sid, status, std::move(fields), end_stream, v);
    if (!e) handle = Py_XNewRef(obj(v.handle));
  }
  if (e) return raise(*e);
  return send_result(handle, v);
}

const py::Param kSendDataParams[] = {
    {"sid", true}, {"data", true}, {"offset", true}, {"end_stream", true}};
const py::Signature kSendDataSig("H2Streams.send_data()", kSendDataParams);

PyObject* m_send_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  PyObject* a[4];
  uint32_t sid;
  std::string_view data;
  uint64_t offset;
  bool end_stream;
  if (!py::parse_fastcall(kSendDataSig, args, nargs, kwnames, a) ||
      !py::arg_int(a[0], &sid, "sid")) return nullptr;
  // Stricter than the conversion after it: nothing but bytes or a subclass is accepted. Bytes
  // objects cannot change, so the view the engine reads stays the same even if other threads hold
  // the object too.
  if (!PyBytes_Check(a[1])) {
    py::set_not_instance(a[1], "bytes");
    py::note_param("data");
    return nullptr;
  }
  if (!py::arg_bytes(a[1], &data, "data") || !py::arg_int(a[2], &offset, "offset") ||
      !py::arg_bool(a[3], &end_stream, "end_stream"))
    return nullptr;
  // An offset equal to the length is allowed and leaves nothing to send but the end of the stream.
  // For 5 bytes of data, offset 5 passes and offset 6 raises ValueError. With empty data the
  // offset is not looked at here and goes to the engine as given.
  if (!data.empty() && offset > data.size())
    return PyErr_Format(PyExc_ValueError, "offset %llu is past the end of data (%zu bytes)",
                        static_cast<unsigned long long>(offset), data.size());
  h2::SendVerdict v;
  h2::Status e;
  PyObject* handle = nullptr;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    // Queues one frame at most, so a long body takes several calls with a growing offset. With
    // open windows and a frame limit of 16384, a body of 40000 bytes goes out as 16384, 16384 and
    // 7232 bytes. Releasing the lock between the calls gives other streams their turn.
    e = st(self).send_data(sid, data, offset, end_stream, v);
    if (!e) handle = Py_XNewRef(obj(v.handle));
  }
  if (e) return raise(*e);
  return send_result(handle, v);
}

const py::Param kTrailerParams[] = {{"sid", true}, {"trailers", true}};
const py::Signature kTrailerSig("H2Streams.send_trailers()", kTrailerParams);

PyObject* m_send_trailers(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  PyObject* a[2];
  uint32_t sid;
  http::HeaderFields fields;
  if (!py::parse_fastcall(kTrailerSig, args, nargs, kwnames, a) ||
      !py::arg_int(a[0], &sid, "sid") || !http_py::arg_header_fields(a[1], false, &fields, "trailers"))
    return nullptr;
  h2::SendVerdict v;
  PyObject* handle = nullptr;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    // An id of 2^31 or more names no stream: it is answered as an unknown one.
    st(self).send_trailers(sid, std::move(fields), v);
    handle = Py_XNewRef(obj(v.handle));
  }
  // There is no error path as in send_data: the verdict alone tells what happened, including for a
  // stream that is no longer known.
  return send_result(handle, v);
}

PyObject* m_next_capacity_wake(PyObject* self, PyObject*) {
  PyObject* h;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    // Asking for the next stream may change the engine's turn order, so the handle returned should
    // be woken and not thrown away. It gets its own reference before the unlock, and null becomes
    // None.
    h = Py_XNewRef(obj(st(self).next_capacity_wake()));
  }
  return py::or_none(h);
}

PyObject* m_writer_start(PyObject* self, PyObject*) {
  ReleaseList rl;
  StateLock g(self, rl);
  // The three writer methods together tell when the last body writer is gone. A caller that gets
  // True owes one writer_end, also when the writer fails; otherwise the count does not come back
  // to zero.
  return bool_of(st(self).writer_start());
}

PyObject* m_writer_end(PyObject* self, PyObject*) {
  ReleaseList rl;
  StateLock g(self, rl);
  return bool_of(st(self).writer_end());
}

PyObject* m_release_writers(PyObject* self, PyObject*) {
  ReleaseList rl;
  StateLock g(self, rl);
  // The signal that no writer is left comes from this call or from a later writer_end. With two
  // writers alive this returns False, the first writer_end returns False and the second True. With
  // none alive, True comes from here at once.
  return bool_of(st(self).release_writers());
}

#undef SID_METHOD

// ---- the pending-send buffer -------------------------------------------------------------------

PyObject* m_take_pending(PyObject* self, PyObject*) {
  // The queued bytes are moved out under the lock without a copy, so the pump can write them to
  // the socket while senders fill the next batch.
  h2::TakenBatch b;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    b = st(self).take_pending();
  }
  // The view is made after the lock and is given self as its owner. The same owner is what
  // give_back_batch_buffer below needs in order to return the buffer to the right connection.
  PyObject* view = new_batch_view(self, std::move(b.buffer));
  if (view == nullptr) return nullptr;
  return py::tuple_of({view, bool_of(b.stopping)});
}

PyObject* m_credit_written(PyObject* self, PyObject*) {
  Vec<Handle> woken;
  {
    ReleaseList rl;
    StateLock g(self, rl);
    // Call it after the taken batch has been written, not right after take_pending. Until then its
    // DATA bytes count as buffered, and that is what holds writers back when the socket is slow;
    // settling early would let them queue without waiting.
    st(self).credit_written(woken);
    take_refs(woken);
  }
  return list_of(woken);
}

PyObject* m_has_pending(PyObject* self, PyObject*) {
  ReleaseList rl;
  StateLock g(self, rl);
  // A snapshot: bytes may be queued right after the answer, so a pump that goes to sleep on False
  // also needs a wake-up from the senders.
  return bool_of(st(self).has_pending());
}

// ---- the type ----------------------------------------------------------------------------------

#define SID_DEF(name, f, doc) \
  {name, CV_FASTCALL(f), METH_FASTCALL | METH_KEYWORDS, name "($self, sid)\n--\n\n" doc}
// Puts the class name in front of the method through CV_NOARGS_METHOD, so entries give the bare
// name only.
#define NOARGS(name, f, doc) CV_NOARGS_METHOD("H2Streams", name, f, doc)

// The first line of each doc string, up to the two dashes, is read by Python as the method's text
// signature. It is kept by hand beside the Param arrays, so a changed parameter or default has to
// be edited in both places. The null entry ends the table.
PyMethodDef kMethods[] = {
    SID_DEF("has_stream", m_has_stream, ""),
    SID_DEF("is_recv_end_stream", m_is_recv_end_stream, ""),
    SID_DEF("stream_state", m_stream_state, ""),
    SID_DEF("stream_recv_unreleased", m_stream_recv_unreleased, ""),
    SID_DEF("stream_recv_reclaimed", m_stream_recv_reclaimed, ""),
    SID_DEF("stream_data_budget_charged", m_stream_data_budget_charged, ""),
    SID_DEF("stream_send_buffered", m_stream_send_buffered, ""),
    SID_DEF("stream_send_window", m_stream_send_window, ""),
    SID_DEF("in_reset_store", m_in_reset_store, ""),
    SID_DEF("set_next_stream_id", m_set_next_stream_id,
            "Test hook: the id of the next locally opened stream."),
    SID_DEF("set_max_stream_id", m_set_max_stream_id,
            "Test hook: the highest stream id still served, as graceful shutdown lowers it."),
    SID_DEF("set_last_processed_id", m_set_last_processed_id,
            "Test hook: the highest peer stream id accepted."),
    {"receive", CV_FASTCALL(m_receive), METH_FASTCALL | METH_KEYWORDS,
     "receive($self, data)\n--\n\n"
     "Decodes received bytes into frame events (all of them, or H2ProtocolError and none)."},
    {"prime", CV_FASTCALL(m_prime), METH_FASTCALL | METH_KEYWORDS,
     "prime($self, data)\n--\n\n"
     "Hands over bytes read before the first receive: on a server still matching the client "
     "preface, None while incomplete, False on a mismatch, True once complete; otherwise the "
     "bytes are buffered and True is returned."},
    {"recv_headers", CV_FASTCALL(m_recv_headers), METH_FASTCALL | METH_KEYWORDS,
     "recv_headers($self, frame, spare=None)\n--\n\n"
     "Applies a received header block: an H2RecvHeadersVerdict. A server opens a new request "
     "stream with spare as its handle."},
    {"recv_data", CV_FASTCALL(m_recv_data), METH_FASTCALL | METH_KEYWORDS,
     "recv_data($self, frame)\n--\n\nApplies a received DATA frame: an H2RecvDataVerdict."},
    {"recv_window_update", CV_FASTCALL(m_recv_window_update), METH_FASTCALL | METH_KEYWORDS,
     "recv_window_update($self, frame)\n--\n\n"
     "Applies a WINDOW_UPDATE: the handles of the senders to wake."},
    SID_DEF("accepted", m_accepted,
            "The application took the request: a later peer reset of it no longer counts "
            "toward max_pending_accept_reset_streams."),
    {"recv_reset", CV_FASTCALL(m_recv_reset), METH_FASTCALL | METH_KEYWORDS,
     "recv_reset($self, frame)\n--\n\n"
     "Applies a peer's RST_STREAM: (handle, H2Stopped, notify_body, flags), or None."},
    {"reset_stream", CV_FASTCALL(m_reset_stream), METH_FASTCALL | METH_KEYWORDS,
     "reset_stream($self, sid, reason, initiator=\"user\")\n--\n\n"
     "Resets a stream locally: an H2ResetVerdict."},
    {"reset_on_error", CV_FASTCALL(m_reset_on_error), METH_FASTCALL | METH_KEYWORDS,
     "reset_on_error($self, sid, reason)\n--\n\n"
     "Resets a stream after a peer's stream-level violation, under the cap on such resets: an "
     "H2ResetVerdict."},
    SID_DEF("aclose_body", m_aclose_body,
            "Closes a stream's body reader: its unread bytes go back, and an unfinished body is "
            "cancelled. An H2ResetVerdict."),
    {"release_capacity", CV_FASTCALL(m_release_capacity), METH_FASTCALL | METH_KEYWORDS,
     "release_capacity($self, sid, n)\n--\n\n"
     "Gives back n received bytes the application consumed (at most what is outstanding); "
     "returns the flags."},
    {"release_data_frame", CV_FASTCALL(m_release_data_frame), METH_FASTCALL | METH_KEYWORDS,
     "release_data_frame($self, sid, payload_len)\n--\n\n"
     "Gives back the DATA-frame budget of a consumed budgeted chunk."},
    NOARGS("try_claim_slot", m_try_claim_slot, "Claims a concurrency slot: False when none is free."),
    NOARGS("can_open", m_can_open, "A concurrency slot is free (nothing is claimed)."),
    NOARGS("release_slot_count", m_release_slot_count,
           "Gives back a claimed slot that did not become a stream."),
    {"apply_stream_limit", CV_FASTCALL(m_apply_stream_limit), METH_FASTCALL | METH_KEYWORDS,
     "apply_stream_limit($self, limit)\n--\n\nSets the limit on locally opened streams (None: no limit)."},
    {"open_stream", CV_FASTCALL(m_open_stream), METH_FASTCALL | METH_KEYWORDS,
     "open_stream($self, method, target, headers, end_stream, is_head, handle, *, scheme=None, "
     "authority=None)\n--\n\n"
     "Opens the next client stream with its request HEADERS (the caller holds a claimed slot): "
     "the stream id, or None when the connection failed or received a GOAWAY."},
    {"send_response_head", CV_FASTCALL(m_send_response_head), METH_FASTCALL | METH_KEYWORDS,
     "send_response_head($self, sid, status, headers, end_stream)\n--\n\n"
     "Queues a response head: an H2SendVerdict."},
    {"send_data", CV_FASTCALL(m_send_data), METH_FASTCALL | METH_KEYWORDS,
     "send_data($self, sid, data, offset, end_stream)\n--\n\n"
     "Queues at most one DATA frame of data[offset:] as the windows allow: an H2SendVerdict, "
     "or an H2Stopped when the stream takes no data."},
    {"send_trailers", CV_FASTCALL(m_send_trailers), METH_FASTCALL | METH_KEYWORDS,
     "send_trailers($self, sid, trailers)\n--\n\nQueues trailers ending the stream: an H2SendVerdict."},
    NOARGS("next_capacity_wake", m_next_capacity_wake,
           "The handle of the stream whose turn it is to send, or None."),
    NOARGS("writer_start", m_writer_start, "A body writer may start (it is counted)."),
    NOARGS("writer_end", m_writer_end,
           "A body writer ended: True when it was the last and release_writers ran."),
    NOARGS("release_writers", m_release_writers,
           "No further writer may start: True when none is alive."),
    NOARGS("begin", m_begin,
           "Queues the client preface (client role) and our SETTINGS, and raises the "
           "connection's receive window to the configured size. Call it once."),
    {"recv_settings", CV_FASTCALL(m_recv_settings), METH_FASTCALL | METH_KEYWORDS,
     "recv_settings($self, frame)\n--\n\n"
     "Applies a SETTINGS frame: (initial, handles to wake, flags). The peer's frame is "
     "acknowledged first; the acknowledgement of ours puts our settings in force."},
    {"recv_ping", CV_FASTCALL(m_recv_ping), METH_FASTCALL | METH_KEYWORDS,
     "recv_ping($self, frame)\n--\n\n"
     "Answers a PING, or completes a graceful shutdown on the acknowledgement of its PING. "
     "Returns the flags."},
    {"recv_go_away", CV_FASTCALL(m_recv_go_away), METH_FASTCALL | METH_KEYWORDS,
     "recv_go_away($self, frame)\n--\n\n"
     "Records the peer's GOAWAY: ([(handle, H2Stopped), ...], flags); a client aborts its "
     "streams above the last stream id."},
    {"send_goaway", CV_FASTCALL(m_send_goaway), METH_FASTCALL | METH_KEYWORDS,
     "send_goaway($self, reason)\n--\n\nQueues a GOAWAY with the error code reason."},
    NOARGS("begin_graceful_shutdown", m_begin_graceful_shutdown,
           "Graceful shutdown, first phase: queues GOAWAY(2147483647) and the shutdown PING."),
    NOARGS("maybe_goaway_reply", m_maybe_goaway_reply,
           "After a final peer GOAWAY with no stream left: queues the reply GOAWAY once and "
           "closes the connection."),
    {"fail", CV_FASTCALL(m_fail), METH_FASTCALL | METH_KEYWORDS,
     "fail($self, exc=None, message=\"connection closed\")\n--\n\n"
     "Fails the connection (the first error stored stays) and aborts every stream: "
     "[(handle, H2Stopped), ...] to notify."},
    NOARGS("conn_error", m_conn_error,
           "The connection's error: the stored exception, a new ConnectionClosedError of the "
           "stored message, or None."),
    NOARGS("goaway_info", m_goaway_info,
           "(last_stream_id, error_code, debug_data) of the peer's latest GOAWAY, or None."),
    NOARGS("is_closed", m_is_closed, "True once the connection failed or received a GOAWAY."),
    NOARGS("is_failed", m_is_failed, "True once the connection failed."),
    NOARGS("stop_pump", m_stop_pump,
           "From now on take_pending tells the send pump to stop after draining."),
    {"store_task_handles", CV_FASTCALL(m_store_task_handles), METH_FASTCALL | METH_KEYWORDS,
     "store_task_handles($self, read, pump)\n--\n\nKeeps the read and send pump task handles."},
    NOARGS("take_read_handle", (m_take_task<&Inner::read_handle>),
           "Hands out the stored read pump handle once, or None."),
    NOARGS("take_pump_handle", (m_take_task<&Inner::pump_handle>),
           "Hands out the stored send pump handle once, or None."),
    NOARGS("take_pending", m_take_pending,
           "(view, stopping): moves the queued bytes out as a read-only memoryview of one "
           "batch, and whether the pump must stop after writing it."),
    NOARGS("credit_written", m_credit_written,
           "Settles the DATA bytes of the batches taken so far; returns the handles of the "
           "streams whose writers may go on, each once."),
    NOARGS("has_pending", m_has_pending, "True when bytes are queued."),
    {nullptr, nullptr, 0, nullptr},
};

#undef NOARGS
#undef SID_DEF

// Read-only, as no entry has a setter. Each attribute takes the state lock for itself, so two read
// one after the other may come from different moments; repr shows how to read several values under
// one hold.
PyGetSetDef kGetters[] = {
    {"is_server", g_is_server, nullptr, "The server role.", nullptr},
    {"graceful", g_graceful, nullptr, "Graceful shutdown began.", nullptr},
    {"shutdown_final", g_shutdown_final, nullptr, "Graceful shutdown reached its second phase.",
     nullptr},
    {"goaway_replied", g_goaway_replied, nullptr, "The reply to a peer GOAWAY was queued.",
     nullptr},
    {"num_streams", g_num_streams, nullptr, "Streams not yet released.", nullptr},
    {"num_open_streams", g_num_open_streams, nullptr, "Claimed concurrency slots.", nullptr},
    {"stream_limit", g_stream_limit, nullptr, "Limit on locally opened streams, or None.",
     nullptr},
    {"max_stream_id", g_max_stream_id, nullptr, "Highest stream id still served.", nullptr},
    {"last_processed_id", g_last_processed_id, nullptr, "Highest peer stream id accepted.",
     nullptr},
    {"local_error_resets", g_local_error_resets, nullptr, "Resets made by reset_on_error.",
     nullptr},
    {"max_local_error_reset_streams", g_max_local_error_reset_streams, nullptr,
     "Cap on local_error_resets, or None.", nullptr},
    {"max_pending_accept_reset_streams", g_max_pending_accept_reset_streams, nullptr,
     "Cap on peer resets of requests not yet accepted.", nullptr},
    {"conn_send_window", g_conn_send_window, nullptr, "The connection send window.", nullptr},
    {"conn_recv_available", g_conn_recv_available, nullptr,
     "The connection's receive capacity.", nullptr},
    {"peer_max_frame_size", g_peer_max_frame_size, nullptr, "The peer's SETTINGS_MAX_FRAME_SIZE.",
     nullptr},
    {"peer_initial_window_size", g_peer_initial_window_size, nullptr,
     "The peer's SETTINGS_INITIAL_WINDOW_SIZE.", nullptr},
    {"peer_max_concurrent_streams", g_peer_max_concurrent_streams, nullptr,
     "The peer's SETTINGS_MAX_CONCURRENT_STREAMS, or None.", nullptr},
    {"data_frame_budget_available", g_budget_available, nullptr,
     "The DATA-frame budget available.", nullptr},
    {"data_frame_budget_empty_frames", g_budget_empty_frames, nullptr,
     "Empty non-final DATA frames received.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no init slot: construction is complete when new returns, and so the config cannot be
// applied a second time to a live object. Traverse and clear belong with the kGc flag in
// streams_type. The zero entry ends the list.
PyType_Slot kSlots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "H2Streams(role, *, initial_window_size, connection_window, max_frame_size, "
         "max_header_list_size, max_send_buf_size, max_concurrent_streams=None, "
         "max_pending_accept_reset_streams=20, max_local_error_reset_streams=..., "
         "data_frame_budget=None, auto_date_header=True, enable_push=None)\n--\n\n"
         "The protocol state of one HTTP/2 connection, client or server.")},
    {Py_tp_new, reinterpret_cast<void*>(so_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(so_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(so_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(so_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(so_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetters},
    {0, nullptr},
};

// Holds the type once it has been created, so all callers of streams_type share one type object,
// and isinstance checks against it agree.
py::OnceCell type_cell;

}  // namespace

PyTypeObject* streams_type() noexcept {
  // The type is created on first use. The flags allow subclasses, which is why so_new allocates
  // from the type it is given and not from this one. Callers get a borrowed pointer, or null with
  // the error set.
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] {
    return py::create_type("H2Streams", sizeof(StreamsObject), py::kSubclassable | py::kGc,
                           kSlots);
  }));
}

// The way back for a buffer that take_pending moved out. The owner must be an H2Streams and alive
// for the call, since it is cast without a check. The function takes the state lock, so it must
// not be called by code that already holds it.
void give_back_batch_buffer(PyObject* owner, BytesMut&& buffer) noexcept {
  // Declared outside the lock scope so that it is destroyed last. Freeing a large buffer can take
  // time, and doing it under the lock would hold up senders and the receiver.
  std::optional<BytesMut> freed;
  {
    ReleaseList rl;
    StateLock g(owner, rl);
    // The engine either keeps the buffer for a later batch, which saves an allocation, or returns
    // one that it has no use for. The result is moved into freed so that no memory is released at
    // this point.
    freed = st(owner).give_back_batch(std::move(buffer));
  }
  // `freed` (the buffer kept aside when a spare is held already) is freed here, after the lock.
}

}  // namespace corvale::h2_py
