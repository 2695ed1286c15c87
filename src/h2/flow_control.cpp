/*
 * Gives Python three HTTP/2 accounting objects whose rules live in the engine: a flow-control
 * window, a declared body length and a DATA-frame budget. A call parses its Python arguments into
 * C values, runs one engine operation under the object's lock, and turns the outcome into a Python
 * object or exception once the lock is released. The Locked layout and its helpers are shared, so
 * creation, teardown and locking are written once for all three. Type objects are built on the
 * first call of their accessor and kept in a OnceCell. The objects know nothing of one another, so
 * a caller has to carry figures between them.
 */
#include "src/h2/flow_control.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

#include "engine/http2/content_length.h"
#include "engine/http2/data_budget.h"
#include "engine/http2/flow_control.h"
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

// Methods with these flags receive a plain C array of values plus a tuple of keyword names, which
// is the form parse_fastcall takes apart.
constexpr int kMethFast = METH_FASTCALL | METH_KEYWORDS;

// One engine value behind the object's own lock.
template <class T>
struct Locked {
  // The header must stay first: the casts between PyObject* and Locked<T>* rely on both pointers
  // having the same address.
  PyObject_HEAD
  py::ObjLock lock;
  // Read and changed only through with_value, apart from creation and teardown, which address it
  // by the member pointer &Locked<T>::value.
  T value;
};

// The cast is unchecked, so T must be the value type the object was created with. The method and
// slot tables keep this by listing, for each Python type, only functions written for that one T.
template <class T>
Locked<T>* as_locked(PyObject* o) {
  return reinterpret_cast<Locked<T>*>(o);
}

template <class T, class... A>
PyObject* new_locked(PyTypeObject* type, A&&... args) {
  // The extra arguments are forwarded to build the value in place; with none, T is built by
  // default, as flow_new does.
  Locked<T>* self = py::new_instance(type, &Locked<T>::value, static_cast<A&&>(args)...);
  if (self == nullptr) return nullptr;
  // new_instance is told only about the value member, so the lock is constructed here by placement
  // new. It has to happen before the object is handed out, because the first method call already
  // locks it.
  new (&self->lock) py::ObjLock();
  return reinterpret_cast<PyObject*>(self);
}

template <class T>
void locked_dealloc(PyObject* self) {
  // No lock is taken: deallocation starts when the last reference is gone, so no other thread can
  // still be inside a method of this object.
  py::destroy_instance(self, &Locked<T>::value);
}

// Runs `f` on the value under the object's lock and returns its result.
template <class T, class F>
auto with_value(PyObject* self, F&& f) {
  // The guard lives until the function returns, by which time the result exists. The plain `auto`
  // return type drops references, so a copy leaves the locked region and not a reference into it.
  LockGuard g(as_locked<T>(self)->lock);
  return f(as_locked<T>(self)->value);
}

// Parses the single argument of a one-parameter method into `*out`.
template <class N>
bool one_int(const py::Signature& sig, const char* param, PyObject* const* args, Py_ssize_t nargs,
             PyObject* kwnames, N* out) {
  PyObject* a[1];
  // The order of the && matters, since a[0] holds something only after parse_fastcall has
  // succeeded. On false `*out` may be unset, which is why callers leave it uninitialised and
  // return null at once.
  return py::parse_fastcall(sig, args, nargs, kwnames, a) && py::arg_int(a[0], out, param);
}

// An empty optional becomes None, which keeps "no value" apart from a real 0.
PyObject* opt_u64(std::optional<uint64_t> v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

// ---- H2FlowControl ----------------------------------------------------------------------------

using Flow = Locked<h2::FlowControl>;

const py::Signature kFlowNewSig("H2FlowControl()");

PyObject* flow_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The signature has no parameters, so there are no parsed values to store and the output array
  // is null.
  if (!py::parse_tuple(kFlowNewSig, args, kwargs, nullptr)) return nullptr;
  return new_locked<h2::FlowControl>(type);
}

PyObject* flow_repr(PyObject* self) {
  // The whole value is copied in one locked step, so the two figures printed belong to the same
  // moment, and the string is built after the lock is released.
  h2::FlowControl f = with_value<h2::FlowControl>(self, [](h2::FlowControl& v) { return v; });
  // window() is printed here and not window_size(), because the latter shows a negative window as
  // 0 and would hide it.
  return PyUnicode_FromFormat("FlowControl { window_size: Window(%d), available: Window(%d) }",
                              static_cast<int>(f.window()), static_cast<int>(f.available()));
}

// The mutating operations: name, argument name, engine operation, and whether a value above the
// largest window is refused with ValueError before the lock.
using FlowOp = bool (h2::FlowControl::*)(uint32_t) noexcept;

// Everything that differs between the operations is a template argument, so each instantiation is
// an ordinary function that fits a method-table row and needs no per-method data at run time.
template <const py::Signature& Sig, const char* Param, FlowOp Op, bool Capped>
PyObject* flow_mutate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  uint32_t n;
  if (!one_int(Sig, Param, args, nargs, kwnames, &n)) return nullptr;
  // A uint32_t can hold more than a signed window: 2147483648 parses, but exceeds kMaxWindow,
  // which fits an int, so it ends in ValueError with the window untouched. send_data is the one
  // row without this check; a size too large for the window is left to the engine there and comes
  // out as H2FlowControlError.
  if constexpr (Capped) if (n > static_cast<uint32_t>(h2::kMaxWindow)) {
    PyErr_Format(PyExc_ValueError, "window size %u exceeds the maximum %d (RFC 9113 6.9.1)",
                 static_cast<unsigned>(n), static_cast<int>(h2::kMaxWindow));
    return nullptr;
  }
  // The engine reports a refusal as false and not by throwing, so the flag can be carried out of
  // the lock and the exception raised afterwards.
  bool ok = with_value<h2::FlowControl>(self, [n](h2::FlowControl& f) { return (f.*Op)(n); });
  if (!ok) return errors::h2_flow_control_error().raise();
  Py_RETURN_NONE;
}

// Named arrays are needed because a string literal cannot be a template argument, and flow_mutate
// takes the parameter name as one. The same arrays feed the parameter lists below, so parsing and
// conversion use one spelling.
constexpr char kCapacity[] = "capacity";
constexpr char kSz[] = "sz";
// The flag marks a required parameter; is_head and the budget's two constructor parameters further
// down are optional and carry false.
const py::Param kCapacityParams[] = {{kCapacity, true}};
const py::Param kSzParams[] = {{kSz, true}};

// The list is expanded twice, once into signature objects and once into method-table rows, so a
// new operation needs only a row here. Its first column must be both the Python name and the
// h2::FlowControl member name, and its second must have a matching array with the suffix Params,
// as kSz has kSzParams.
#define CV_FLOW_MUTATORS(X)                                                                       \
  X(claim_capacity, kCapacity, true, "claim_capacity($self, capacity)", "available -= capacity.") \
  X(assign_capacity, kCapacity, true, "assign_capacity($self, capacity)",                        \
    "available += capacity.")                                                                     \
  X(inc_window, kSz, true, "inc_window($self, sz)", "window_size += sz.")                         \
  X(dec_send_window, kSz, true, "dec_send_window($self, sz)",                                     \
    "window_size -= sz (a send window may go negative).")                                         \
  X(dec_recv_window, kSz, true, "dec_recv_window($self, sz)",                                     \
    "window_size -= sz, then available -= sz.")                                                   \
  X(send_data, kSz, false, "send_data($self, sz)",                                                \
    "sz bytes of data leave or are consumed: refused when the window is negative or smaller "    \
    "than sz; otherwise window_size and then available shrink by sz.")

// The claim_capacity row, for example, becomes k_flow_claim_capacity with the text
// "H2FlowControl.claim_capacity()" and the list kCapacityParams.
#define CV_SIG(name, param, capped, sig, doc) \
  const py::Signature k_flow_##name("H2FlowControl." #name "()", param##Params);
// This expansion has to come before kFlowMethods, whose rows pass the k_flow_ objects to
// flow_mutate by reference.
CV_FLOW_MUTATORS(CV_SIG)
#undef CV_SIG

PyObject* flow_window_size(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLong(
      with_value<h2::FlowControl>(self, [](h2::FlowControl& f) { return f.window_size(); }));
}

// Converted as a signed long, unlike window_size, because the capacity can be below 0 and Python
// must see the minus sign.
PyObject* flow_available(PyObject* self, PyObject*) {
  return PyLong_FromLong(
      with_value<h2::FlowControl>(self, [](h2::FlowControl& f) { return f.available(); }));
}

PyObject* flow_has_unavailable(PyObject* self, PyObject*) {
  return py::bool_of(
      with_value<h2::FlowControl>(self, [](h2::FlowControl& f) { return f.has_unavailable(); }));
}

PyObject* flow_unclaimed_capacity(PyObject* self, PyObject*) {
  std::optional<uint32_t> d =
      with_value<h2::FlowControl>(self, [](h2::FlowControl& f) { return f.unclaimed_capacity(); });
  // The caller receives a new reference on both branches, so None goes through Py_NewRef as well.
  return d ? PyLong_FromUnsignedLong(*d) : Py_NewRef(Py_None);
}

// The reads have hand-written functions, since their result types differ (unsigned, bool,
// optional, signed) and each needs its own conversion.
#define CV_FLOW_QUERIES(X)                                                                        \
  X(window_size, flow_window_size, "The window; a negative window reads as 0.")                  \
  X(has_unavailable, flow_has_unavailable,                                                        \
    "True when the window is not negative and available is below it.")                           \
  X(unclaimed_capacity, flow_unclaimed_capacity,                                                  \
    "The WINDOW_UPDATE increment the release threshold rule would announce now (available - "   \
    "window_size, once that is at least half the window), or None.")                             \
  X(available, flow_available, "The capacity, signed.")

// CV_ROW is defined twice with different parameter counts, hence the #undef between the lists. The
// flow_mutate instantiation stands in its own parentheses because its commas would otherwise split
// the argument of CV_FASTCALL. In each docstring the text before "--" is what CPython reports as
// the signature, and the all-null row ends the table.
PyMethodDef kFlowMethods[] = {
#define CV_ROW(name, param, capped, sig, doc)                                                    \
  {#name,                                                                                         \
   CV_FASTCALL((flow_mutate<k_flow_##name, param, &h2::FlowControl::name, capped>)), kMethFast, \
   sig "\n--\n\n" doc},
    CV_FLOW_MUTATORS(CV_ROW)
#undef CV_ROW
#define CV_ROW(name, impl, doc) CV_NOARGS_METHOD("H2FlowControl", #name, impl, doc),
    CV_FLOW_QUERIES(CV_ROW)
#undef CV_ROW
    {nullptr, nullptr, 0, nullptr},
};

// The new and dealloc functions must use the same value type as the size given in
// flow_control_type(), as all three rely on one memory layout.
PyType_Slot kFlowSlots[] = {
    {Py_tp_doc, const_cast<char*>("H2FlowControl()\n--\n\n"
                                  "One HTTP/2 flow-control window and its capacity, both "
                                  "signed 32-bit and starting at 0. A window or capacity leaving "
                                  "that range raises H2FlowControlError.")},
    {Py_tp_new, reinterpret_cast<void*>(flow_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(locked_dealloc<h2::FlowControl>)},
    {Py_tp_repr, reinterpret_cast<void*>(flow_repr)},
    {Py_tp_methods, kFlowMethods},
    {0, nullptr},
};

// Keeps the type object alive between calls, which is why the accessor can hand it out as a
// borrowed pointer.
py::OnceCell flow_type_cell;

// ---- H2ContentLength --------------------------------------------------------------------------

const py::Param kIsHeadParam[] = {{"is_head", false}};
const py::Signature kLengthNewSig("H2ContentLength()", kIsHeadParam);

PyObject* length_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  // The default counts: when is_head is not passed, a[0] is null, the conversion is skipped and
  // this false is what decides the starting kind.
  bool is_head = false;
  if (!py::parse_tuple(kLengthNewSig, args, kwargs, a)) return nullptr;
  if (a[0] && !py::arg_bool(a[0], &is_head, "is_head")) return nullptr;
  return new_locked<h2::ContentLength>(type, is_head ? h2::ContentLength::head()
                                                     : h2::ContentLength());
}

PyObject* length_repr(PyObject* self) {
  // Kind and remaining count are taken in one copy. Two separate locked reads could pair the kind
  // of one moment with the count of another.
  h2::ContentLength c = with_value<h2::ContentLength>(self, [](h2::ContentLength& v) { return v; });
  switch (c.kind()) {
    case h2::ContentLength::Kind::Omitted:
      return PyUnicode_FromString("ContentLength::Omitted");
    case h2::ContentLength::Kind::Head:
      return PyUnicode_FromString("ContentLength::Head");
    case h2::ContentLength::Kind::Remaining:
      break;
  }
  // The longest text is 25 characters of prefix, 20 digits and a closing parenthesis, 47 bytes
  // with the terminator, so 64 cannot truncate it.
  char buf[64];
  std::snprintf(buf, sizeof buf, "ContentLength::Remaining(%" PRIu64 ")", c.remaining());
  return PyUnicode_FromString(buf);
}

const py::Param kLenParam[] = {{"len", true}};
const py::Signature kLengthDecSig("H2ContentLength.dec()", kLenParam);

// A refused length is a plain False and not an exception, so the caller has to test the result and
// choose the error itself.
PyObject* length_dec(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  uint64_t len;
  if (!one_int(kLengthDecSig, "len", args, nargs, kwnames, &len)) return nullptr;
  return py::bool_of(
      with_value<h2::ContentLength>(self, [len](h2::ContentLength& c) { return c.dec(len); }));
}

const py::Param kValueParam[] = {{"value", true}};
const py::Signature kLengthSetSig("H2ContentLength.set()", kValueParam);

PyObject* length_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  uint64_t value;
  if (!one_int(kLengthSetSig, "value", args, nargs, kwnames, &value)) return nullptr;
  // The 0 is only a dummy result for with_value and is dropped.
  with_value<h2::ContentLength>(self, [value](h2::ContentLength& c) { c.set(value); return 0; });
  Py_RETURN_NONE;
}

PyObject* length_is_head(PyObject* self, PyObject*) {
  return py::bool_of(
      with_value<h2::ContentLength>(self, [](h2::ContentLength& c) { return c.is_head(); }));
}

PyObject* length_is_satisfied(PyObject* self, PyObject*) {
  return py::bool_of(
      with_value<h2::ContentLength>(self, [](h2::ContentLength& c) { return c.is_satisfied(); }));
}

PyMethodDef kLengthMethods[] = {
    {"dec", CV_FASTCALL(length_dec), kMethFast,
     "dec($self, len)\n--\n\nAccounts len received body bytes: False (nothing changed) when they "
     "run past the declared length, or when a HEAD response gets any; True otherwise."},
    {"set", CV_FASTCALL(length_set), kMethFast,
     "set($self, value)\n--\n\nDeclares value body bytes still to come (a HEAD response stays "
     "one)."},
    CV_NOARGS_METHOD("H2ContentLength", "is_head", length_is_head,
                     "True for the response to a HEAD request."),
    CV_NOARGS_METHOD("H2ContentLength", "is_satisfied", length_is_satisfied,
                     "True when no declared byte is still missing."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kLengthSlots[] = {
    {Py_tp_doc, const_cast<char*>("H2ContentLength(is_head=False)\n--\n\n"
                                  "The body length a received head declared, tracked while DATA "
                                  "arrives; no length at all (or, with is_head, no body) to "
                                  "start with.")},
    {Py_tp_new, reinterpret_cast<void*>(length_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(locked_dealloc<h2::ContentLength>)},
    {Py_tp_repr, reinterpret_cast<void*>(length_repr)},
    {Py_tp_methods, kLengthMethods},
    {0, nullptr},
};

py::OnceCell length_type_cell;

// ---- H2DataFrameBudget ------------------------------------------------------------------------

const py::Param kBudgetNewParams[] = {{"configured", false}, {"connection_window", false}};
const py::Signature kBudgetNewSig("H2DataFrameBudget()", kBudgetNewParams);

PyObject* budget_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  std::optional<uint64_t> configured;
  std::optional<uint32_t> window;
  // The tests run in order and stop at the first failure, so a[] is read only after parse_tuple
  // has filled it. Both optionals start empty, which is how resolve sees an argument that was not
  // given.
  if (!py::parse_tuple(kBudgetNewSig, args, kwargs, a) ||
      !py::arg_opt_int(a[0], &configured, "configured") ||
      !py::arg_opt_int(a[1], &window, "connection_window"))
    return nullptr;
  // By the rule in the type's docstring, connection_window=100000 alone starts the budget at
  // 50000, while 40000 would give 20000 and is raised to 25600. A configured value takes
  // precedence over the window.
  return new_locked<h2::DataFrameBudget>(type, h2::DataFrameBudget::resolve(configured, window));
}

PyObject* budget_repr(PyObject* self) {
  h2::DataFrameBudget b =
      with_value<h2::DataFrameBudget>(self, [](h2::DataFrameBudget& v) { return v; });
  // The fixed text takes 54 characters and three 64-bit numbers at most 60, so 115 bytes with the
  // terminator fit.
  char buf[128];
  std::snprintf(buf, sizeof buf,
                "DataFrameBudget { available: %" PRIu64 ", cap: %" PRIu64
                ", empty_frames: %" PRIu64 " }",
                b.available(), b.cap(), b.empty_frames());
  return PyUnicode_FromString(buf);
}

const py::Param kPayloadLenParam[] = {{"payload_len", true}};
const py::Signature kBudgetRecordSig("H2DataFrameBudget.record()", kPayloadLenParam);

PyObject* budget_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  uint64_t len;
  if (!one_int(kBudgetRecordSig, "payload_len", args, nargs, kwnames, &len)) return nullptr;
  // The caller should keep the returned charge, because release() wants the amount back and the
  // object hands out no other record of it.
  std::optional<uint64_t> charge = with_value<h2::DataFrameBudget>(
      self, [len](h2::DataFrameBudget& b) { return b.record_data_frame(len); });
  // An empty optional is the refusal, while a charge of 0 is a success that cost nothing, so the
  // test must be on presence and not on the number.
  if (!charge) return errors::too_many_data_frames_error().raise();
  return opt_u64(charge);
}

const py::Param kChargeParam[] = {{"charge", true}};
const py::Signature kBudgetReleaseSig("H2DataFrameBudget.release()", kChargeParam);

PyObject* budget_release(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  uint64_t charge;
  if (!one_int(kBudgetReleaseSig, "charge", args, nargs, kwnames, &charge)) return nullptr;
  // Nothing ties a charge to the frame it came from; giving each one back once is up to the
  // caller.
  with_value<h2::DataFrameBudget>(self, [charge](h2::DataFrameBudget& b) {
    b.release(charge);
    return 0;
  });
  Py_RETURN_NONE;
}

// Each attribute read takes the lock separately, so two reads in a row may come from different
// moments; repr copies all its figures at once.
PyObject* g_budget_available(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(
      with_value<h2::DataFrameBudget>(self, [](h2::DataFrameBudget& b) { return b.available(); }));
}

PyObject* g_budget_empty_frames(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(with_value<h2::DataFrameBudget>(
      self, [](h2::DataFrameBudget& b) { return b.empty_frames(); }));
}

PyMethodDef kBudgetMethods[] = {
    {"record", CV_FASTCALL(budget_record), kMethFast,
     "record($self, payload_len)\n--\n\nCharges one DATA frame that does not end its stream and "
     "returns the charge (0 when it costs nothing). Raises H2ProtocolError (ENHANCE_YOUR_CALM, "
     "'too_many_data_frames') when the budget or the empty-frame allowance is spent."},
    {"release", CV_FASTCALL(budget_release), kMethFast,
     "release($self, charge)\n--\n\nGives a charge back, up to the starting budget."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only from Python.
PyGetSetDef kBudgetGetters[] = {
    {"available", g_budget_available, nullptr, "The budget currently available.", nullptr},
    {"empty_frames", g_budget_empty_frames, nullptr,
     "Empty non-final DATA frames recorded over the budget's lifetime.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kBudgetSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("H2DataFrameBudget(configured=None, connection_window=None)\n--\n\n"
                       "The connection's defence against floods of tiny DATA frames. It starts "
                       "at configured, else at half the connection window (at least 25600), "
                       "else at 32767.")},
    {Py_tp_new, reinterpret_cast<void*>(budget_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(locked_dealloc<h2::DataFrameBudget>)},
    {Py_tp_repr, reinterpret_cast<void*>(budget_repr)},
    {Py_tp_methods, kBudgetMethods},
    {Py_tp_getset, kBudgetGetters},
    {0, nullptr},
};

py::OnceCell budget_type_cell;

}  // namespace

// The lambda runs when the cell is still empty, and later calls get the stored type. The size
// passed must be that of the full Locked layout, lock included, or instances would be allocated
// too small.
PyTypeObject* flow_control_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(flow_type_cell.get([] {
    return py::create_type("H2FlowControl", sizeof(Flow), py::kFinal, kFlowSlots);
  }));
}

PyTypeObject* content_length_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(length_type_cell.get([] {
    return py::create_type("H2ContentLength", sizeof(Locked<h2::ContentLength>), py::kFinal,
                           kLengthSlots);
  }));
}

PyTypeObject* data_frame_budget_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(budget_type_cell.get([] {
    return py::create_type("H2DataFrameBudget", sizeof(Locked<h2::DataFrameBudget>), py::kFinal,
                           kBudgetSlots);
  }));
}

}  // namespace corvale::h2_py
