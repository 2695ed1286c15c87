// H1ServerState: the methods in the order of a connection's life (reading the next head, the
// request body, the peer going away, the watcher, the response, closing), each one transition
// under the state lock. Arguments are converted before the lock. Result tuples are allocated
// before it and anything else a result needs (leftover bytes) is built before the transition
// commits, so that once a transport or a watcher's read has been taken out of the state nothing
// can fail before the caller holds it: a failed allocation raises MemoryError and changes
// nothing. The references a transition lets go are collected in a ReleaseList declared before
// the guard, so they are dropped once the lock is released.
#include "src/h1/server_state.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/base/invariant.h"
#include "engine/http1/decode.h"
#include "engine/http1/response_encode.h"
#include "engine/http1/server_state.h"
#include "src/h1/body_decoder.h"
#include "src/h1/codec.h"
#include "src/h1/encode_response.h"
#include "src/h1/heads.h"
#include "src/h1/watcher_slot.h"
#include "src/http/header_map.h"
#include "src/py/args.h"
#include "src/py/gc.h"
#include "src/py/lock.h"
#include "src/py/methods.h"
#include "src/py/once.h"
#include "src/py/pending_error.h"
#include "src/py/results.h"
#include "src/py/types.h"

namespace corvale::h1_py {

using h1::NextCode;
using h1::ReqCode;
using py::LockGuard;
using py::PendingError;
using py::ReleaseList;

namespace {

// Everything behind the state lock. Every pointer is a strong reference.
struct ServerFields {
  // A plain copyable value. finish_response and detach run their transition on a copy and assign
  // it back only when the result can no longer fail, so a field added here must survive being
  // copied and dropped.
  h1::ServerConn conn;
  PyObject* codec = nullptr;  // an H1Codec; set by the constructor, never replaced or cleared
  // Null when the constructor got None, once close_taking or hand_over_taking has moved it out,
  // and after state_clear. Null alone therefore does not mean that conn.closed is set.
  PyObject* transport = nullptr;
  PyObject* decoder = nullptr;  // the current request's H1BodyDecoder
  // Holds the watcher's done event, task handle and read result. present() is true from arming
  // until the slot is freed, armed() only until the read has returned or been given up.
  WatcherSlot slot;

  ServerFields() noexcept = default;
  // The pointers are raw owned references, so a member-wise copy would release each of them twice.
  ServerFields(const ServerFields&) = delete;
  ServerFields& operator=(const ServerFields&) = delete;
  // Reached only at deallocation, when nothing can call back into the state.
  ~ServerFields() {
    Py_XDECREF(codec);
    Py_XDECREF(transport);
    Py_XDECREF(decoder);
  }
};

// PyObject_HEAD has to stay first: as_state and the casts to PyObject* rely on both pointers
// having the same address. Outside construction and deallocation, f is touched only with the lock
// held.
struct StateObject {
  PyObject_HEAD
  py::ObjLock lock;
  ServerFields f;
};

StateObject* as_state(PyObject* o) { return reinterpret_cast<StateObject*>(o); }
// Borrowed and unchecked. This works because the codec pointer is set before the object is
// returned from state_new and stays until the destructor, so no caller tests it for null.
CodecObject* codec_of(const ServerFields& f) { return as_codec(f.codec); }
DecoderObject* as_decoder(PyObject* o) { return reinterpret_cast<DecoderObject*>(o); }

// ---- results -----------------------------------------------------------------------------------

using py::bool_of;
using py::or_none;
using py::Result;
// The codes are small integers, which the interpreter keeps: making one never fails.
PyObject* int_of(long v) { return PyLong_FromLong(v); }

// A begin_read / drain_done verdict: the code and the object that comes with it (owned).
struct Next {
  NextCode code = NextCode::None;
  PyObject* obj = nullptr;
};

// Fills a (code, object) result allocated before the transition.
PyObject* next_to_py(Result& r, const Next& n) {
  // Takes over the reference in n.obj. A null obj is a verdict without an object, which Python
  // sees as None. Nothing here can fail, so a transport already taken out of the state is not
  // lost.
  r.set(0, int_of(static_cast<long>(n.code)));
  r.set(1, n.obj);
  return r.release();
}

// ---- steps shared by several transitions (all under the state lock) ---------------------------

// To close: the flags, and the transport for the caller to close unless it was handed over.
// A new reference or null.
PyObject* close_taking(ServerFields& f) {
  // The exchange leaves null behind, so at most one closer gets the transport. If fail_read has
  // taken it, a later mark_closed returns None in its place and cannot lead to a second close.
  // When close_connection answers false the pointer is left as it was.
  if (!h1::close_connection(f.conn)) return nullptr;
  return std::exchange(f.transport, nullptr);
}

// To hand the connection over to another protocol: the flags, and the transport.
PyObject* hand_over_taking(ServerFields& f) {
  // Unconditional, unlike close_taking: the caller must already have decided on the hand-over and,
  // since the transport leaves the state here, must have built the leftover bytes.
  h1::hand_over(f.conn);
  return std::exchange(f.transport, nullptr);
}

// Bytes the decoder holds past (or instead of) its body go back to the codec: they belong to
// whatever the connection reads next. True when there were any.
bool decoder_bytes_to_codec(ServerFields& f) {
  if (f.decoder == nullptr) return false;
  // Taking empties the decoder's buffer, so the bytes live in one place at a time and a second
  // call finds nothing to move.
  BytesMut b = decoder_take_buffered(as_decoder(f.decoder));
  if (b.empty()) return false;
  codec_restore_buffered(codec_of(f), std::move(b));
  return true;
}

// The bytes a hand-over gives the next protocol, as one new `bytes` object: what the codec holds,
// then what the decoder holds past its body, then `extra` (the watcher's read, borrowed, or
// null). Null with MemoryError set when the object cannot be made; every buffer is then back
// where it was, so that the transition can be refused without a trace.
PyObject* take_leftover(ServerFields& f, PyObject* extra) {
  // The result follows the order of arrival: with 2 bytes in the codec, 1 in the decoder and 2 in
  // `extra`, a 5-byte object is made and filled at offsets 0, 2 and 3. `extra` must be a bytes
  // object, because the PyBytes macros used on it check nothing.
  DecoderObject* dec = f.decoder ? as_decoder(f.decoder) : nullptr;
  BytesMut from_decoder = dec ? decoder_take_buffered(dec) : BytesMut();
  BytesMut from_codec = codec_take_buffered(codec_of(f));
  const std::size_t extra_n = extra ? static_cast<std::size_t>(PyBytes_GET_SIZE(extra)) : 0;
  // Created uninitialised and filled below before anyone else can see it. With nothing buffered
  // this yields an empty bytes object, not null, so the callers can treat null as failure alone.
  PyObject* out = PyBytes_FromStringAndSize(
      nullptr, static_cast<Py_ssize_t>(from_codec.size() + from_decoder.size() + extra_n));
  if (out == nullptr) {
    // Both buffers were already emptied above, so they are refilled before the failure is
    // reported. Without this a refused hand-over would lose received bytes, and calling the method
    // again would return a gap.
    codec_restore_buffered(codec_of(f), std::move(from_codec));
    if (!from_decoder.empty()) decoder_feed(dec, std::move(from_decoder));
    return nullptr;
  }
  char* p = PyBytes_AS_STRING(out);
  for (const BytesMut* b : {&from_codec, &from_decoder}) {
    // An empty buffer may have a null data pointer, and memcpy must not be given one even for a
    // length of zero.
    if (b->empty()) continue;
    std::memcpy(p, b->data(), b->size());
    p += b->size();
  }
  if (extra_n) std::memcpy(p, PyBytes_AS_STRING(extra), extra_n);
  return out;
}

// The read step and the object its code comes with.
Next read_step(ServerFields& f) {
  // The inputs are gathered under the same lock as the decision, so the answer fits the buffers,
  // slot and transport as they are now. The bytes in the codec have to be counted after any move
  // from the decoder, which is why ready_path calls this last.
  h1::ReadInputs in;
  in.codec_has_bytes = codec_buffered(codec_of(f)) > 0;
  in.slot_present = f.slot.present();
  in.transport_present = f.transport != nullptr;
  NextCode code = h1::next_read_step(f.conn, in, h1::mono_now());
  switch (code) {
    case NextCode::ReadWatcher:
      // The watcher already owns a read, so the caller gets its done event to wait for instead of
      // starting a second read on the same transport.
      return {code, f.slot.new_done_ref()};
    case NextCode::ReadTransport:
      // A new reference; the state keeps its own, so a shutdown or an expired deadline can still
      // take the transport and close it under the read. Py_NewRef does not accept null, so this
      // code may be chosen only when transport_present was true.
      return {code, Py_NewRef(f.transport)};
    default:
      return {code, nullptr};
  }
}

// The ready path: pipelined bytes back into the codec, the codec starts the next message, the
// old request's decoder goes, then the read step.
Next ready_path(ServerFields& f, ReleaseList& rl) {
  // Must come before the decoder is let go two lines down: a pipelined request may sit in its
  // buffer and would vanish with it. Once moved, those bytes make codec_has_bytes true in
  // read_step, so they are seen before new bytes are read.
  decoder_bytes_to_codec(f);
  codec_reset_message(codec_of(f));
  // Only moved to the list here. Dropping the last reference to a Python object can run arbitrary
  // code, which could call back into this state while its lock is held.
  py::take_into(f.decoder, rl);
  h1::end_message(f.conn);
  return read_step(f);
}

// The arm decision, in order: the flags allow it; the next request's bytes are not already in
// the codec; the decoder holds none (they are moved to the codec instead). Arming keeps `done`.
bool arm_decision(ServerFields& f, PyObject* done) {
  // The tests run from the cheapest to the one with an effect. `done` is borrowed up to the last
  // step, so a refusal leaves its reference count alone.
  if (!h1::arm_allowed(f.conn, f.transport != nullptr, f.slot.present())) return false;
  if (codec_buffered(codec_of(f)) > 0) return false;
  // This refusal changes something: the bytes are now in the codec, so while they stay there the
  // next attempt already stops at the test above. No watcher read is started while received bytes
  // wait to be parsed.
  if (decoder_bytes_to_codec(f)) return false;
  f.slot.arm(Py_NewRef(done));
  return true;
}

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// later. content_length is read for the Length kind only.
h1::BodyDecoder decoder_for(const RequestHeadFacts& facts) {
  switch (facts.body) {
    case h1::BodyKind::Length:
      return h1::BodyDecoder::length(facts.content_length);
    case h1::BodyKind::Chunked:
      return h1::BodyDecoder::chunked();
    case h1::BodyKind::Close:
      return h1::BodyDecoder::close();
    case h1::BodyKind::Empty:
      return h1::BodyDecoder::empty();
  }
  CV_UNREACHABLE("a known body kind");
}

// Copies plain values out of the head object, so the flags kept in the connection do not depend on
// that object, which goes to the caller.
h1::RequestFlags flags_of(const RequestHeadFacts& facts) {
  h1::RequestFlags r;
  r.expect_continue = facts.expect_continue;
  r.http10 = facts.http10;
  r.keep_alive = facts.keep_alive;
  r.is_upgrade = facts.is_upgrade;
  r.is_connect = facts.is_connect;
  return r;
}

// ---- argument helpers --------------------------------------------------------------------------

bool opt_bool(PyObject* o, bool* out, const char* param) {
  // An omitted argument arrives as null and leaves *out untouched, so callers must set the default
  // first, as arm_watcher does with want = true. Returns false only when a given argument was
  // refused, with the Python error set.
  return o == nullptr || py::arg_bool(o, out, param);
}

// The entries are the name, whether the argument is required, and whether it is keyword-only
// (false when left out). They have to agree with the signatures written in the method table's
// docstrings.
const py::Param kSeqParam[] = {{"seq", true}};
const py::Param kSeqCompleteParams[] = {{"seq", true}, {"complete", true}};

// One-argument `seq` methods.
template <const py::Signature& Sig>
bool parse_seq(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, uint64_t* seq) {
  // The parsed pointer is borrowed from the call's arguments. Conversion finishes before any lock
  // is taken, so an error here leaves the state as it was.
  PyObject* a[1];
  return py::parse_fastcall(Sig, args, nargs, kwnames, a) && py::arg_u64(a[0], seq, "seq");
}

// Wraps name##_impl(StateObject*, uint64_t), which must be defined above the use, into the
// fastcall method m_##name. The implementation is entered without the lock and takes it itself.
// Methods that need a Result before the lock call parse_seq directly instead.
#define SEQ_METHOD(name)                                                              \
  const py::Signature k_##name##_sig("H1ServerState." #name "()", kSeqParam);         \
  PyObject* m_##name(PyObject* self, PyObject* const* args, Py_ssize_t nargs,         \
                     PyObject* kwnames) {                                             \
    uint64_t seq;                                                                     \
    if (!parse_seq<k_##name##_sig>(args, nargs, kwnames, &seq)) return nullptr;       \
    return name##_impl(as_state(self), seq);                                          \
  }

// ---- construction and the collector ------------------------------------------------------------

const py::Param kNewParams[] = {
    {"codec", true},
    {"transport", true},
    {"keep_alive", false, true},
    {"half_close", false, true},
};
const py::Signature kNewSig("H1ServerState()", kNewParams);

// Every argument is checked before the instance exists, and nothing after the allocation can fail,
// so there is no half-built object to undo. Uses `type`, not the base type, so that subclasses get
// instances of their own.
PyObject* state_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!py::parse_tuple(kNewSig, args, kwargs, a)) return nullptr;
  PyTypeObject* ct = codec_type();
  if (ct == nullptr || !py::arg_instance(a[0], ct, "codec")) return nullptr;
  bool keep_alive = true, half_close = false;
  if (!opt_bool(a[2], &keep_alive, "keep_alive") || !opt_bool(a[3], &half_close, "half_close"))
    return nullptr;
  StateObject* s = py::new_instance(type, &StateObject::f);
  if (s == nullptr) return nullptr;
  // The lock lies outside the fields passed to new_instance, so it is constructed in place here,
  // before the object can reach other code.
  new (&s->lock) py::ObjLock();
  s->f.codec = Py_NewRef(a[0]);
  // None is the absent transport: the connection then has nothing to read from or close.
  s->f.transport = a[1] == Py_None ? nullptr : Py_NewRef(a[1]);
  s->f.conn.keep_alive = keep_alive;
  s->f.conn.half_close = half_close;
  return reinterpret_cast<PyObject*>(s);
}

// Instances of a heap type own a reference to their type, so the type is visited too, and before
// the lock is tried, since it is not part of the guarded fields.
int state_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  StateObject* s = as_state(self);
  py::TraverseGuard g(s->lock);
  // The collector must not wait: it could have started on the thread that holds this lock, as
  // transitions such as accept_head allocate under it. References left unvisited look to the
  // collector like references from outside, so the objects behind them are simply kept for this
  // round.
  if (!g.locked()) return 0;
  Py_VISIT(s->f.codec);
  Py_VISIT(s->f.transport);
  if (int r = s->f.slot.traverse(visit, arg)) return r;
  Py_VISIT(s->f.decoder);
  return 0;
}

// Breaks cycles but keeps the codec, because methods can still be called on a cleared object and
// codec_of does not test for null. A missing transport, slot or decoder is a normal state for the
// methods: they then answer None or find nothing to read.
int state_clear(PyObject* self) {
  StateObject* s = as_state(self);
  ReleaseList rl;
  LockGuard g(s->lock);
  py::take_into(s->f.transport, rl);
  s->f.slot.clear(rl);
  py::take_into(s->f.decoder, rl);
  g.unlock();
  return 0;
}

void state_dealloc(PyObject* self) {
  // Comes first so that a collection starting during the teardown cannot traverse fields that are
  // already destroyed.
  PyObject_GC_UnTrack(self);
  py::destroy_instance(self, &StateObject::f);
}

// The values are copied in one locked section, so they belong to the same moment, and the string
// is built afterwards because formatting allocates and needs no lock.
PyObject* state_repr(PyObject* self) {
  StateObject* s = as_state(self);
  uint64_t seq;
  bool closed, reusable, responded, response_done, watcher;
  {
    LockGuard g(s->lock);
    const h1::ServerConn& c = s->f.conn;
    seq = c.current_seq;
    closed = c.closed;
    reusable = c.reusable;
    responded = c.responded;
    response_done = c.response_done;
    watcher = s->f.slot.present();
  }
  auto tf = [](bool b) { return b ? "true" : "false"; };
  return PyUnicode_FromFormat(
      "H1ServerState(seq=%llu, closed=%s, reusable=%s, responded=%s, response_done=%s, "
      "watcher=%s)",
      static_cast<unsigned long long>(seq), tf(closed), tf(reusable), tf(responded),
      tf(response_done), tf(watcher));
}

// ---- reading the next head ---------------------------------------------------------------------

PyObject* m_begin_read(PyObject* self, PyObject*) {
  // Drain sends the caller off to read the rest of the previous body and to report through
  // drain_done; only Ready clears the old message away. The transport comes back owned for Close,
  // as a second reference for a transport read, and not at all for Drain or Raise.
  StateObject* s = as_state(self);
  Result r(2);
  if (!r.ok()) return nullptr;
  ReleaseList rl;
  Next n;
  {
    LockGuard g(s->lock);
    ServerFields& f = s->f;
    // The verdict and the step that follows it share one locked section. Were the lock released
    // between them, a shutdown or close could slip in and the caller would be told to read from a
    // closed connection.
    switch (h1::begin_read(f.conn)) {
      case h1::BeginRead::None:
        n.code = NextCode::None;
        break;
      case h1::BeginRead::Raise:
        n.code = NextCode::Raise;
        break;
      case h1::BeginRead::Drain:
        n.code = NextCode::Drain;
        break;
      case h1::BeginRead::Close:
        n = {NextCode::Close, close_taking(f)};
        break;
      case h1::BeginRead::Ready:
        n = ready_path(f, rl);
        break;
    }
  }
  return next_to_py(r, n);
}

const py::Param kCompleteParam[] = {{"complete", true}};
const py::Signature kDrainDoneSig("H1ServerState.drain_done()", kCompleteParam);

PyObject* m_drain_done(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  PyObject* a[1];
  bool complete;
  if (!py::parse_fastcall(kDrainDoneSig, args, nargs, kwnames, a) ||
      !py::arg_bool(a[0], &complete, "complete"))
    return nullptr;
  // Continues where begin_read answered Drain. Ready takes the same path as there, so the finished
  // request's decoder is dropped here and its surplus bytes reach the codec before the next read
  // is chosen.
  StateObject* s = as_state(self);
  Result r(2);
  if (!r.ok()) return nullptr;
  ReleaseList rl;
  Next n;
  {
    LockGuard g(s->lock);
    ServerFields& f = s->f;
    switch (h1::drain_done(f.conn, complete)) {
      case h1::DrainDone::None:
        n.code = NextCode::None;
        break;
      case h1::DrainDone::Close:
        n = {NextCode::Close, close_taking(f)};
        break;
      case h1::DrainDone::Ready:
        n = ready_path(f, rl);
        break;
    }
  }
  return next_to_py(r, n);
}

const py::Param kDataParam[] = {{"data", true}};
const py::Signature kAcceptHeadSig("H1ServerState.accept_head()", kDataParam);

PyObject* m_accept_head(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* a[1];
  std::string_view data;
  if (!py::parse_fastcall(kAcceptHeadSig, args, nargs, kwnames, a) ||
      !py::arg_bytes(a[0], &data, "data"))
    return nullptr;
  // The view in `data` points into the argument, which the caller keeps alive for the whole call.
  // Errors are gathered in err and raised after the lock is released.
  StateObject* s = as_state(self);
  ReleaseList rl;
  RequestParse r;
  PendingError err;
  py::Ref decoder;
  py::Ref seq;
  std::optional<Result> out;
  {
    LockGuard g(s->lock);
    ServerFields& f = s->f;
    // The read has returned, whatever it brought, so the flag goes first, in the same locked
    // section as the test of closed. A shutdown thus either comes earlier and is noticed here, or
    // comes later and finds no parked read to close.
    f.conn.idle_read_parked = false;
    // Closed under the read (deadline, shutdown): whatever it returned is dropped.
    if (f.conn.closed) {
      g.unlock();
      Py_RETURN_NONE;
    }
    // Three outcomes: an error; a complete head; or neither, when more bytes are needed. In the
    // last case the call returns None and the next one continues with what the codec has gathered.
    r = parse_request(codec_of(f), data);
    if (r.failed()) {
      err = std::move(r.error);
    } else if (r.is_head()) {
      const RequestHeadFacts& facts = request_head_facts(r.head.get());
      // Every object of the result exists before the request is accepted.
      decoder = py::Ref(new_body_decoder(decoder_for(facts)));
      // next_seq is read under the lock that also covers accept_request, so no other call can use
      // up the number in between. When an earlier step failed, this one and the next are skipped
      // and `out` stays empty, which lets one test below catch all three failures.
      if (decoder) seq = py::Ref(PyLong_FromUnsignedLongLong(f.conn.next_seq));
      if (seq) out.emplace(3);
      if (!out || !out->ok()) {
        err = PendingError::fetch();
      } else {
        // Bytes received after the head belong first to the body, so they move from the codec to
        // the new decoder. Anything beyond the body returns later through decoder_bytes_to_codec
        // or take_leftover.
        BytesMut rest = codec_take_buffered(codec_of(f));
        if (!rest.empty()) decoder_feed(as_decoder(decoder.get()), std::move(rest));
        // Asked after the feed, so that a body which arrived together with its head is already in
        // the decoder when accept_request records whether there is more to read.
        bool complete = decoder_is_complete(as_decoder(decoder.get()));
        h1::accept_request(f.conn, flags_of(facts), complete);  // numbered next_seq, as `seq`
        py::take_into(f.decoder, rl);
        // State and caller share one decoder object: the caller reads the body from it, and the
        // state later recovers from it the bytes past the body. This takes a second reference, as
        // the first leaves in the result.
        f.decoder = Py_NewRef(decoder.get());
      }
    }
  }
  if (!err.empty()) return err.raise();
  if (!r.is_head()) Py_RETURN_NONE;
  out->set(0, r.head.release());
  out->set(1, seq.release());
  out->set(2, decoder.release());
  return out->release();
}

// For a parked read that ends without going through accept_head. As there, the flag is cleared and
// the closed state read in one step.
PyObject* m_unpark_idle_read(PyObject* self, PyObject*) {
  StateObject* s = as_state(self);
  bool closed;
  {
    LockGuard g(s->lock);
    closed = h1::unpark_idle_read(s->f.conn);
  }
  return bool_of(closed);
}

const py::Param kTimeoutParam[] = {{"timeout", true}};
const py::Signature kOverdueSig("H1ServerState.head_read_overdue()", kTimeoutParam);

PyObject* m_head_read_overdue(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_fastcall(kOverdueSig, args, nargs, kwnames, a)) return nullptr;
  // Done before the lock because the conversion can call a Python __float__. -1.0 is both a valid
  // number and the error mark, so only a pending exception tells them apart.
  double timeout = PyFloat_AsDouble(a[0]);
  if (timeout == -1.0 && PyErr_Occurred()) {
    py::note_param("timeout");
    return nullptr;
  }
  StateObject* s = as_state(self);
  Result r(3);
  if (!r.ok()) return nullptr;
  h1::Overdue o;
  PyObject* transport = nullptr;
  {
    LockGuard g(s->lock);
    // Expiry and closing happen in one locked section, so the head cannot be accepted between the
    // two. The results are (True, None, transport) when expired, (False, remaining, None) while
    // pending and (False, None, None) otherwise; the transport is None if it was already gone.
    o = h1::head_read_overdue(s->f.conn, timeout, h1::mono_now());
    if (o.kind == h1::Overdue::Kind::Expired) transport = close_taking(s->f);
  }
  PyObject* remaining = nullptr;
  if (o.kind == h1::Overdue::Kind::Pending) {
    // Nothing changed in this case: a failure here loses nothing.
    remaining = PyFloat_FromDouble(o.remaining);
    if (remaining == nullptr) return nullptr;
  }
  r.set(0, bool_of(o.kind == h1::Overdue::Kind::Expired));
  r.set(1, remaining);
  r.set(2, transport);
  return r.release();
}

PyObject* m_fail_read(PyObject* self, PyObject*) {
  StateObject* s = as_state(self);
  PyObject* t;
  {
    LockGuard g(s->lock);
    // The reference moves to the caller, who has to close the transport outside the lock. None
    // means that there is nothing left to close.
    t = close_taking(s->f);
  }
  return or_none(t);
}

PyObject* m_stop_serving(PyObject* self, PyObject*) {
  StateObject* s = as_state(self);
  {
    LockGuard g(s->lock);
    // Changes flags only. The transport stays in the state so that a later mark_closed can hand it
    // out.
    h1::stop_serving(s->f.conn);
  }
  Py_RETURN_NONE;
}

PyObject* m_request_shutdown(PyObject* self, PyObject*) {
  StateObject* s = as_state(self);
  PyObject* t = nullptr;
  {
    LockGuard g(s->lock);
    // Parked read or not is decided and acted on under one lock. The read that is cut off this way
    // learns of it through accept_head, which then returns None, or through unpark_idle_read,
    // which returns True.
    if (h1::request_shutdown(s->f.conn)) t = close_taking(s->f);
  }
  return or_none(t);
}

// ---- the request body --------------------------------------------------------------------------

PyObject* try_send_continue_impl(StateObject* s, uint64_t seq) {
  // Test and mark are one locked step, so of two body readers asking at the same time only one is
  // told to write the interim response.
  bool r;
  {
    LockGuard g(s->lock);
    r = h1::try_send_continue(s->f.conn, seq);
  }
  return bool_of(r);
}
SEQ_METHOD(try_send_continue)

PyObject* begin_body_read_impl(StateObject* s, uint64_t seq) {
  // True is a claim on the transport's read side and has to be paired with end_body_read for the
  // same seq, also when the read failed (then with complete=False).
  bool r;
  {
    LockGuard g(s->lock);
    r = h1::begin_body_read(s->f.conn, seq);
  }
  return bool_of(r);
}
SEQ_METHOD(begin_body_read)

const py::Signature kEndBodyReadSig("H1ServerState.end_body_read()", kSeqCompleteParams);

PyObject* m_end_body_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  PyObject* a[2];
  uint64_t seq;
  bool complete;
  if (!py::parse_fastcall(kEndBodyReadSig, args, nargs, kwnames, a) ||
      !py::arg_u64(a[0], &seq, "seq") || !py::arg_bool(a[1], &complete, "complete"))
    return nullptr;
  StateObject* s = as_state(self);
  {
    LockGuard g(s->lock);
    // The seq goes along so that the transition can tell a late report about an earlier request
    // from one about the current request.
    h1::end_body_read(s->f.conn, seq, complete);
  }
  Py_RETURN_NONE;
}

PyObject* m_mark_unusable(PyObject* self, PyObject*) {
  StateObject* s = as_state(self);
  {
    LockGuard g(s->lock);
    h1::mark_unusable(s->f.conn);
  }
  Py_RETURN_NONE;
}

// ---- the peer going away -----------------------------------------------------------------------

PyObject* peer_closed_now_impl(StateObject* s, uint64_t seq) {
  // Three answers: an empty optional becomes None, the window is still open and nothing is
  // settled; otherwise the flag itself is returned. Callers must not treat None as False.
  std::optional<bool> r;
  {
    LockGuard g(s->lock);
    r = h1::peer_closed_now(s->f.conn, seq);
  }
  if (!r) Py_RETURN_NONE;
  return bool_of(*r);
}
SEQ_METHOD(peer_closed_now)

PyObject* peer_closed_flag_impl(StateObject* s, uint64_t seq) {
  bool r;
  {
    LockGuard g(s->lock);
    r = h1::peer_closed_flag(s->f.conn, seq);
  }
  return bool_of(r);
}
SEQ_METHOD(peer_closed_flag)

PyObject* close_window_impl(StateObject* s, uint64_t seq) {
  // Reads and ends the window in one step, so the True answer can go to one caller only.
  bool r;
  {
    LockGuard g(s->lock);
    r = h1::close_window(s->f.conn, seq);
  }
  return bool_of(r);
}
SEQ_METHOD(close_window)

// ---- the watcher -------------------------------------------------------------------------------

const py::Param kArmParams[] = {
    {"seq", true},
    {"done", true},
    {"want", false, true},
    {"head_negotiated", false, true},
};
const py::Signature kArmSig("H1ServerState.arm_watcher()", kArmParams);

PyObject* m_arm_watcher(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  // Everything in `a` is borrowed from the call. `done` gets its own reference only inside
  // arm_decision, and only when the slot is really armed.
  PyObject* a[4];
  uint64_t seq;
  bool want = true, head_negotiated = false;
  if (!py::parse_fastcall(kArmSig, args, nargs, kwnames, a) || !py::arg_u64(a[0], &seq, "seq") ||
      !opt_bool(a[2], &want, "want") || !opt_bool(a[3], &head_negotiated, "head_negotiated"))
    return nullptr;
  StateObject* s = as_state(self);
  bool armed = false;
  {
    LockGuard g(s->lock);
    // A late call for an earlier request changes nothing and returns False. For the current one
    // the wishes are recorded before the decision and stay recorded even when arming is refused.
    if (s->f.conn.is_current(seq)) {
      h1::note_watcher_request(s->f.conn, want, head_negotiated);
      armed = arm_decision(s->f, a[1]);
    }
  }
  // True obliges the caller to start the watcher, which must end in watcher_completed or
  // watcher_aborted: read_step and mark_closed hand out `done` for others to wait on.
  return bool_of(armed);
}

const py::Param kHandleParam[] = {{"handle", true}};
const py::Signature kStoreHandleSig("H1ServerState.store_watcher_handle()", kHandleParam);

PyObject* m_store_watcher_handle(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_fastcall(kStoreHandleSig, args, nargs, kwnames, a)) return nullptr;
  StateObject* s = as_state(self);
  bool stored;
  {
    LockGuard g(s->lock);
    // The task is started after arm_watcher or respond_head has released the lock, so the
    // connection may have been closed by the time its handle arrives. The closed flag is therefore
    // passed along and the slot decides under the lock whether to keep the handle.
    stored = s->f.slot.offer_handle(a[0], s->f.conn.closed);
  }
  // A refused handle goes back: the caller joins it itself.
  if (stored) Py_RETURN_NONE;
  return Py_NewRef(a[0]);
}

const py::Param kCompletedParams[] = {{"data", false}, {"error", false}};
const py::Signature kCompletedSig("H1ServerState.watcher_completed()", kCompletedParams);

PyObject* m_watcher_completed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_fastcall(kCompletedSig, args, nargs, kwnames, a)) return nullptr;
  // An omitted argument and an explicit None both become null, so the slot sees one form of
  // absence.
  PyObject* data = a[0] == Py_None ? nullptr : a[0];
  PyObject* error = a[1] == Py_None ? nullptr : a[1];
  std::string_view view;
  if (data && !py::arg_bytes(data, &view, "data")) return nullptr;
  StateObject* s = as_state(self);
  ReleaseList rl;
  bool gone = false;
  {
    LockGuard g(s->lock);
    WatcherSlot& slot = s->f.slot;
    // Without a slot there is nobody to take the result: the arguments are not kept and the answer
    // is False.
    if (slot.present()) {
      // The result is stored in the same locked section that ends the armed state, so whoever sees
      // the slot completed also finds what was read. New references are taken because the
      // arguments are only borrowed.
      slot.set_result(Py_XNewRef(data), Py_XNewRef(error), rl);
      slot.complete();
      // No data counts as the end of the stream: data=None with an error and data=b"" both pass
      // true here, while data=b"GET" passes false and stays in the slot as the start of the next
      // request.
      gone = h1::watcher_read_returned(s->f.conn, data == nullptr || view.empty());
    }
  }
  return bool_of(gone);
}

PyObject* m_watcher_aborted(PyObject* self, PyObject*) {
  StateObject* s = as_state(self);
  {
    LockGuard g(s->lock);
    // Ends the armed state without storing a result. It is called without asking present(), so
    // complete() has to tolerate an empty slot.
    s->f.slot.complete();
  }
  Py_RETURN_NONE;
}

PyObject* m_watcher_done(PyObject* self, PyObject*) {
  StateObject* s = as_state(self);
  PyObject* d;
  {
    LockGuard g(s->lock);
    // Returned as a new reference so the caller can wait on it after the lock is released, even if
    // the slot is freed meanwhile.
    d = s->f.slot.new_done_ref();
  }
  return or_none(d);
}

PyObject* m_take_watcher_handle(PyObject* self, PyObject*) {
  StateObject* s = as_state(self);
  PyObject* h;
  {
    LockGuard g(s->lock);
    // Moves the handle out, so only one caller gets to join the task; later calls return None.
    h = s->f.slot.take_handle();
  }
  return or_none(h);
}

PyObject* m_take_watcher_result(PyObject* self, PyObject*) {
  StateObject* s = as_state(self);
  // Allocated first because take_result empties the slot: a failure after that point would lose
  // bytes the client has sent.
  Result r(2);
  if (!r.ok()) return nullptr;
  ReleaseList rl;
  PyObject *data, *error;
  {
    LockGuard g(s->lock);
    s->f.slot.take_result(&data, &error, rl);
  }
  r.set(0, data);
  r.set(1, error);
  return r.release();
}

// ---- the response ------------------------------------------------------------------------------

const py::Param kRespondParams[] = {
    {"seq", true},
    {"status", true},
    {"headers", true},
    {"done", true},
    {"content_length", false, true},
    {"chunked", false, true},
    {"want", false, true},
};
const py::Signature kRespondSig("H1ServerState.respond_head()", kRespondParams);

PyObject* m_respond_head(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  // `done` and the header map are checked or left as they are before the lock. The optional
  // content_length keeps an explicit 0, an empty body of known length, apart from no length given.
  PyObject* a[7];
  uint64_t seq;
  uint16_t status;
  std::optional<uint64_t> content_length;
  bool chunked = false, want = false;
  if (!py::parse_fastcall(kRespondSig, args, nargs, kwnames, a) ||
      !py::arg_u64(a[0], &seq, "seq") || !py::arg_int<uint16_t>(a[1], &status, "status"))
    return nullptr;
  http_py::HeaderMapObject* map = nullptr;
  if (a[2] != Py_None && (map = http_py::extract_header_map(a[2], "headers")) == nullptr)
    return nullptr;
  if (!py::arg_opt_int<uint64_t>(a[4], &content_length, "content_length") ||
      !opt_bool(a[5], &chunked, "chunked") || !opt_bool(a[6], &want, "want"))
    return nullptr;
  PyObject* done = a[3];

  StateObject* s = as_state(self);
  Result r(4);
  if (!r.ok()) return nullptr;
  PendingError err;
  // Stays Ok for the Encode case, which sets no code of its own. The other verdicts replace it and
  // leave head and transport null and armed false.
  ReqCode code = ReqCode::Ok;
  PyObject* head = nullptr;
  PyObject* transport = nullptr;
  bool armed = false;
  {
    LockGuard g(s->lock);
    ServerFields& f = s->f;
    // Claiming and encoding share the lock, so two responders cannot both produce a head: the
    // second one gets a verdict other than Encode.
    switch (h1::claim_response(f.conn, seq)) {
      case h1::Claim::Stale:
        code = ReqCode::Stale;
        break;
      case h1::Claim::Already:
        code = ReqCode::Already;
        break;
      case h1::Claim::Continue:
        code = ReqCode::Continue;
        break;
      case h1::Claim::PeerClosed:
        code = ReqCode::PeerClosed;
        break;
      case h1::Claim::Encode: {
        bool is_switch = h1::is_switch_response(f.conn, status);
        h1::ResponseHeadArgs rh;
        rh.status = status;
        rh.keep_alive = h1::response_keep_alive(f.conn);
        rh.http10 = f.conn.http10;
        rh.body = h1::BodyHint::from_args(content_length, chunked);
        http::HeaderFields fields;
        // The encoder receives its own copy of the fields, so changes the handler makes to the map
        // later do not reach this head. Headers given as None leave the list empty.
        if (map) fields = http_py::snapshot_header_map(map);
        // On failure the claim stands and nothing else is recorded.
        head = codec_encode_response(codec_of(f), std::move(fields), rh, &err);
        if (head == nullptr) break;
        // Asked only after encoding, because the codec knows only then how the response is framed.
        // A body that ends by closing the connection rules out another request, as does a response
        // the codec marked as its last.
        bool reuse =
            !codec_response_is_last(codec_of(f)) && !codec_response_close_delimited(codec_of(f));
        h1::record_response_head(f.conn, reuse, is_switch, want);
        // Follows record_response_head because the decision looks at f.conn as that call leaves
        // it, with `want` already taken into account.
        armed = arm_decision(f, done);
        // A second reference for writing. The state keeps its own so that finish_response or
        // fail_response can still hand the transport over for closing; it is null when a close has
        // already taken it.
        transport = Py_XNewRef(f.transport);
        break;
      }
    }
  }
  if (!err.empty()) return err.raise();
  r.set(0, int_of(static_cast<long>(code)));
  r.set(1, head);
  r.set(2, bool_of(armed));
  r.set(3, transport);
  return r.release();
}

const py::Signature kFinishSig("H1ServerState.finish_response()", kSeqParam);

PyObject* m_finish_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  uint64_t seq;
  if (!parse_seq<kFinishSig>(args, nargs, kwnames, &seq)) return nullptr;
  StateObject* s = as_state(self);
  Result r(4);
  if (!r.ok()) return nullptr;
  bool is_switch = false, close = false;
  PyObject* transport = nullptr;
  PyObject* rest = nullptr;
  {
    LockGuard g(s->lock);
    ServerFields& f = s->f;
    // Decided on a copy, committed once the result is sure.
    h1::ServerConn next = f.conn;
    switch (h1::finish_response(next, seq)) {
      case h1::Finish::Stale:
      case h1::Finish::Keep:
        break;
      case h1::Finish::Switch:
        rest = take_leftover(f, nullptr);
        if (rest == nullptr) return nullptr;
        is_switch = true;
        break;
      case h1::Finish::Close:
        close = true;
        break;
    }
    // Must precede the two lines below: hand_over_taking and close_taking set flags in f.conn
    // itself, and a later assignment would overwrite them with the older copy.
    f.conn = next;
    if (is_switch) transport = hand_over_taking(f);
    if (close) transport = close_taking(f);
  }
  // A switch gives (True, False, transport, leftover), a close (False, True, transport, None), and
  // a kept connection or stale seq (False, False, None, None). With nothing buffered the leftover
  // is an empty bytes object, not None.
  r.set(0, bool_of(is_switch));
  r.set(1, bool_of(close));
  r.set(2, transport);
  r.set(3, rest);
  return r.release();
}

const py::Signature kFailResponseSig("H1ServerState.fail_response()", kSeqParam);

PyObject* m_fail_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  uint64_t seq;
  if (!parse_seq<kFailResponseSig>(args, nargs, kwnames, &seq)) return nullptr;
  StateObject* s = as_state(self);
  PyObject* t;
  {
    LockGuard g(s->lock);
    // Runs before the close so that it sees the connection as the failed response left it. The
    // close that follows does not depend on what it makes of seq.
    h1::fail_response(s->f.conn, seq);
    t = close_taking(s->f);
  }
  return or_none(t);
}

const py::Signature kDetachSig("H1ServerState.detach()", kSeqParam);

PyObject* m_detach(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  uint64_t seq;
  if (!parse_seq<kDetachSig>(args, nargs, kwnames, &seq)) return nullptr;
  StateObject* s = as_state(self);
  Result r(3);
  if (!r.ok()) return nullptr;
  ReleaseList rl;
  ReqCode code;
  PyObject* transport = nullptr;
  PyObject* rest = nullptr;
  {
    LockGuard g(s->lock);
    ServerFields& f = s->f;
    // Decided on a copy, committed once the leftover bytes exist.
    h1::ServerConn next = f.conn;
    // The armed state is passed in because a watcher read still in flight would compete with the
    // new owner for incoming bytes. A code other than Ok leaves the connection, the buffers and
    // the slot as they were.
    code = h1::detach(next, seq, f.slot.armed());
    if (code == ReqCode::Ok) {
      // What the watcher read came after everything the codec and the decoder hold.
      rest = take_leftover(f, f.slot.data());
      if (rest == nullptr) return nullptr;
      // Only after the copy into rest has succeeded; otherwise the data would be gone after a
      // failure. It is removed so that take_watcher_result cannot deliver the same bytes again.
      if (PyObject* wd = f.slot.take_data()) rl.add(wd);
      f.conn = next;
      transport = hand_over_taking(f);
    }
  }
  r.set(0, int_of(static_cast<long>(code)));
  r.set(1, transport);
  r.set(2, rest);
  return r.release();
}

// ---- closing and the driver's views ------------------------------------------------------------

PyObject* m_mark_closed(PyObject* self, PyObject*) {
  StateObject* s = as_state(self);
  Result r(3);
  if (!r.ok()) return nullptr;
  PyObject* t;
  PyObject* done;
  bool already;
  {
    LockGuard g(s->lock);
    // Read before close_taking, which may set the flag; afterwards the answer could no longer tell
    // a first close from a repeated one.
    already = s->f.conn.closed;
    t = close_taking(s->f);
    // Fetched under the lock that closes the connection. The caller closes the transport first and
    // then waits for this event, both without the lock.
    done = s->f.slot.new_done_ref();
  }
  r.set(0, t);
  r.set(1, done);
  r.set(2, bool_of(already));
  return r.release();
}

PyObject* m_transport_ref(PyObject* self, PyObject*) {
  StateObject* s = as_state(self);
  PyObject* t;
  {
    LockGuard g(s->lock);
    // The reference keeps the object alive but does not reserve the transport: another thread may
    // take and close it right after the lock is released.
    t = Py_XNewRef(s->f.transport);
  }
  return or_none(t);
}

PyObject* m_current_decoder(PyObject* self, PyObject*) {
  StateObject* s = as_state(self);
  PyObject* d;
  {
    LockGuard g(s->lock);
    // The same object that accept_head returned, not a copy. It becomes None when ready_path
    // clears the finished request away.
    d = Py_XNewRef(s->f.decoder);
  }
  return or_none(d);
}

// ---- properties --------------------------------------------------------------------------------

template <bool (*Read)(const ServerFields&)>
PyObject* flag_getter(PyObject* self, void*) {
  // Read is a template argument so that each property becomes its own function of the type
  // PyGetSetDef expects, and the locking is written once. It runs under the lock, so it must only
  // look at fields and not call into Python.
  StateObject* s = as_state(self);
  bool v;
  {
    LockGuard g(s->lock);
    v = Read(s->f);
  }
  return bool_of(v);
}

bool rd_closed(const ServerFields& f) { return f.conn.closed; }
bool rd_reusable(const ServerFields& f) { return f.conn.reusable; }
bool rd_upgraded(const ServerFields& f) { return f.conn.upgraded; }
bool rd_half_close(const ServerFields& f) { return f.conn.half_close; }
bool rd_has_watcher(const ServerFields& f) { return f.slot.present(); }
bool rd_watcher_parked(const ServerFields& f) { return f.slot.armed(); }
bool rd_keep_alive(const ServerFields& f) { return f.conn.keep_alive; }
bool rd_shutdown(const ServerFields& f) { return f.conn.shutdown_requested; }

PyObject* g_codec(PyObject* self, void*) {
  StateObject* s = as_state(self);
  LockGuard g(s->lock);
  return Py_NewRef(s->f.codec);
}

PyObject* g_current_seq(PyObject* self, void*) {
  StateObject* s = as_state(self);
  uint64_t seq;
  {
    LockGuard g(s->lock);
    // Copied out first, because making the Python integer can allocate and does not need the lock.
    seq = s->f.conn.current_seq;
  }
  return PyLong_FromUnsignedLongLong(seq);
}

// ---- tables ------------------------------------------------------------------------------------

PyMethodDef kMethods[] = {
    CV_NOARGS_METHOD("H1ServerState", "begin_read", m_begin_read,
        "Whether and how to read the next request: (code, object) with an H1_NEXT_* or H1_READ_* "
        "code; the object is the transport to read from or close, the watcher's done event, or "
        "None."),
    {"drain_done", CV_FASTCALL(m_drain_done), METH_FASTCALL | METH_KEYWORDS,
     "drain_done($self, complete)\n--\n\n"
     "Reports one drain attempt of the previous request body; answers like begin_read."},
    {"accept_head", CV_FASTCALL(m_accept_head), METH_FASTCALL | METH_KEYWORDS,
     "accept_head($self, data)\n--\n\n"
     "Appends received bytes and parses the next request head: (head, seq, decoder) with the "
     "H1RequestHead, its sequence number and its H1BodyDecoder, or None when more bytes are "
     "needed or the connection is closed. A malformed head raises H1ParseError."},
    CV_NOARGS_METHOD("H1ServerState", "unpark_idle_read", m_unpark_idle_read,
        "Ends a parked head read; True when the connection was closed meanwhile (drop what the read "
        "returned)."),
    {"head_read_overdue", CV_FASTCALL(m_head_read_overdue), METH_FASTCALL | METH_KEYWORDS,
     "head_read_overdue($self, timeout)\n--\n\n"
     "For the head-read watchdog: (expired, remaining, transport). Once the head read has taken "
     "`timeout` seconds the connection is closed and its transport comes back to be closed."},
    CV_NOARGS_METHOD("H1ServerState", "fail_read", m_fail_read,
        "Closes after a refused head; returns the transport or None."),
    CV_NOARGS_METHOD("H1ServerState", "stop_serving", m_stop_serving,
        "Serves no more requests; the transport stays for mark_closed."),
    {"try_send_continue", CV_FASTCALL(m_try_send_continue), METH_FASTCALL | METH_KEYWORDS,
     "try_send_continue($self, seq)\n--\n\n"
     "True once, for the body reader that may write '100 Continue' for this request."},
    {"begin_body_read", CV_FASTCALL(m_begin_body_read), METH_FASTCALL | METH_KEYWORDS,
     "begin_body_read($self, seq)\n--\n\n"
     "Claims the transport read for the request body; False when the body is no longer "
     "readable."},
    {"end_body_read", CV_FASTCALL(m_end_body_read), METH_FASTCALL | METH_KEYWORDS,
     "end_body_read($self, seq, complete)\n--\n\n"
     "Releases the body read claim; `complete` when the body was read to its end."},
    CV_NOARGS_METHOD("H1ServerState", "mark_unusable", m_mark_unusable,
        "No further request will be served on this connection."),
    {"peer_closed_now", CV_FASTCALL(m_peer_closed_now), METH_FASTCALL | METH_KEYWORDS,
     "peer_closed_now($self, seq)\n--\n\n"
     "Whether the client closed its side during the response: True or False once the response "
     "window is over, None while it is open (False for a stale seq)."},
    {"peer_closed_flag", CV_FASTCALL(m_peer_closed_flag), METH_FASTCALL | METH_KEYWORDS,
     "peer_closed_flag($self, seq)\n--\n\n"
     "True when the client closed its side while this request was in flight."},
    {"arm_watcher", CV_FASTCALL(m_arm_watcher), METH_FASTCALL | METH_KEYWORDS,
     "arm_watcher($self, seq, done, *, want=True, head_negotiated=False)\n--\n\n"
     "Arms the watcher slot with `done` when the connection allows it; True when the driver "
     "must spawn the watcher."},
    {"store_watcher_handle", CV_FASTCALL(m_store_watcher_handle), METH_FASTCALL | METH_KEYWORDS,
     "store_watcher_handle($self, handle)\n--\n\n"
     "Keeps the watcher task's handle: None, or the handle itself when it was refused (join it "
     "yourself)."},
    {"watcher_completed", CV_FASTCALL(m_watcher_completed), METH_FASTCALL | METH_KEYWORDS,
     "watcher_completed($self, data=None, error=None)\n--\n\n"
     "Records what the watcher's read returned; True when it shows that the client went away "
     "while the response was in flight."},
    CV_NOARGS_METHOD("H1ServerState", "watcher_aborted", m_watcher_aborted,
        "The watcher ended without reading (it found no transport)."),
    CV_NOARGS_METHOD("H1ServerState", "watcher_done", m_watcher_done,
        "The watcher's done event, or None."),
    CV_NOARGS_METHOD("H1ServerState", "take_watcher_handle", m_take_watcher_handle,
        "Hands out the watcher task's handle once, or None."),
    CV_NOARGS_METHOD("H1ServerState", "take_watcher_result", m_take_watcher_result,
        "Hands out what the watcher read: (data, error). Frees the slot once its handle was taken."),
    {"close_window", CV_FASTCALL(m_close_window), METH_FASTCALL | METH_KEYWORDS,
     "close_window($self, seq)\n--\n\n"
     "Ends the response window of this request; True when it was still open."},
    {"respond_head", CV_FASTCALL(m_respond_head), METH_FASTCALL | METH_KEYWORDS,
     "respond_head($self, seq, status, headers, done, *, content_length=None, chunked=False, "
     "want=False)\n--\n\n"
     "Claims the response and encodes its head in one step: (code, head, armed, transport) with "
     "an H1_REQ_* code, the head bytes, whether to spawn the watcher for `done`, and the "
     "transport to write to."},
    {"finish_response", CV_FASTCALL(m_finish_response), METH_FASTCALL | METH_KEYWORDS,
     "finish_response($self, seq)\n--\n\n"
     "The response is on the wire: (switch, close, transport, leftover). A protocol switch hands "
     "over the transport with the bytes received past the head; a close returns the transport "
     "to close."},
    {"fail_response", CV_FASTCALL(m_fail_response), METH_FASTCALL | METH_KEYWORDS,
     "fail_response($self, seq)\n--\n\n"
     "The response failed: closes and returns the transport, or None."},
    {"detach", CV_FASTCALL(m_detach), METH_FASTCALL | METH_KEYWORDS,
     "detach($self, seq)\n--\n\n"
     "Takes over the raw connection without a response: (code, transport, leftover) with an "
     "H1_REQ_* code and every byte received past the head."},
    CV_NOARGS_METHOD("H1ServerState", "request_shutdown", m_request_shutdown,
        "Starts a graceful shutdown: returns the transport to close when a head read is parked, "
        "else None (the current response completes first)."),
    CV_NOARGS_METHOD("H1ServerState", "mark_closed", m_mark_closed,
        "Closes for good: (transport, done, already_ended) with the watcher's done event to wait "
        "for."),
    CV_NOARGS_METHOD("H1ServerState", "transport_ref", m_transport_ref,
        "The transport, without taking it, or None."),
    CV_NOARGS_METHOD("H1ServerState", "current_decoder", m_current_decoder,
        "The current request's H1BodyDecoder, or None."),
    {nullptr, nullptr, 0, nullptr},
};

// The setter column is null throughout, so assigning to one of these attributes from Python raises
// AttributeError. The state changes only through the methods.
PyGetSetDef kGetters[] = {
    {"codec", g_codec, nullptr, "The connection's H1Codec.", nullptr},
    {"closed", flag_getter<rd_closed>, nullptr, "The connection serves no more.", nullptr},
    {"reusable", flag_getter<rd_reusable>, nullptr, "Another request may be served.", nullptr},
    {"upgraded", flag_getter<rd_upgraded>, nullptr,
     "The transport was handed over (protocol switch or detach).", nullptr},
    {"half_close", flag_getter<rd_half_close>, nullptr,
     "The half_close option: the watcher is never armed.", nullptr},
    {"current_seq", g_current_seq, nullptr,
     "The sequence number of the current request; 0 before the first.", nullptr},
    {"has_watcher", flag_getter<rd_has_watcher>, nullptr,
     "A watcher slot is present (armed or completed).", nullptr},
    {"watcher_parked", flag_getter<rd_watcher_parked>, nullptr,
     "The watcher's read is in flight.", nullptr},
    {"keep_alive_enabled", flag_getter<rd_keep_alive>, nullptr,
     "The keep_alive option: keep-alive is offered to clients.", nullptr},
    {"shutdown_requested", flag_getter<rd_shutdown>, nullptr,
     "request_shutdown was called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_tp_init: the setup is done entirely in state_new, so calling __init__ again
// cannot reset a live connection. The type keeps pointers into kMethods and kGetters, so both must
// have static lifetime.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "H1ServerState(codec, transport, *, keep_alive=True, half_close=False)\n--\n\n"
                    "The protocol state of one HTTP/1 server connection and of the request it "
                    "serves.")},
    {Py_tp_new, reinterpret_cast<void*>(state_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(state_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(state_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(state_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(state_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetters},
    {0, nullptr},
};

// Keeps the type object once made, so later calls return the same one and isinstance checks agree.
py::OnceCell type_cell;

}  // namespace

PyTypeObject* server_state_type() noexcept {
  // The type is created on first use, not when the library is loaded. kGc goes together with the
  // traverse and clear slots and with the untracking in state_dealloc; change them together.
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] {
    return py::create_type("H1ServerState", sizeof(StateObject), py::kSubclassable | py::kGc,
                           kSlots);
  }));
}

}  // namespace corvale::h1_py
