/*
 * Builds the small read-only records that report the outcome of receiving headers or data,
 * sending, and resetting to the Python driver. The four record types share one C layout, an object
 * header followed by a run of object pointers, and differ in how many pointers they allocate and
 * what names they give them. Each accessor gets its type through its own once-cell, and
 * new_verdict takes such an accessor plus the field values in slot order. The member tables, the
 * sizes and the callers' value lists must therefore agree on count and order.
 */
#include "src/h2/verdicts.h"

#include <cstddef>

#include "engine/base/invariant.h"

#include "src/py/once.h"
#include "src/py/types.h"

namespace corvale::h2_py {
namespace {

// Field count of the largest record, the send verdict; a record with more fields needs this
// raised.
constexpr int kMaxFields = 6;

// The array gives the maximum extent only: a reset verdict is allocated with three slots, so f[3]
// and beyond lie outside its memory.
struct VerdictObject {
  PyObject_HEAD
  PyObject* f[kMaxFields];  // strong, never null once built
};

// Shared by all four types, so the field count is recovered from the type's basic size: with
// 8-byte pointers, a size of 40 and f at offset 16 give (40 - 16) / 8 = 3.
void verdict_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* v = reinterpret_cast<VerdictObject*>(self);
  // Each record type allocates only its own fields.
  const std::size_t n = (static_cast<std::size_t>(type->tp_basicsize) - offsetof(VerdictObject, f)) /
                        sizeof(PyObject*);
  for (std::size_t i = 0; i < n; ++i) Py_CLEAR(v->f[i]);
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type, dropped last because the type is
  // still needed for tp_free.
  Py_DECREF(type);
}

// The index i is both the slot in f and the position of the value in new_verdict's list, so
// reordering rows means reordering the values at the call sites too.
#define FIELD(i, name, doc) \
  {name, Py_T_OBJECT_EX, offsetof(VerdictObject, f) + (i) * sizeof(PyObject*), Py_READONLY, doc}

PyMemberDef kHeadersMembers[] = {
    FIELD(0, "handle", "The stream's handle, or None when the block is ignored."),
    FIELD(1, "stream_id", "The stream id of the event."),
    FIELD(2, "kind", "One of the H2_HEADERS_* values."),
    FIELD(3, "flags", "H2_FLAG_* bits."),
    FIELD(4, "eof", "END_STREAM came with the block."),
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef kDataMembers[] = {
    FIELD(0, "handle", "The stream's handle, or None when nothing is delivered."),
    FIELD(1, "payload", "The event's own data bytes to deliver, or None."),
    FIELD(2, "flags", "H2_FLAG_* bits."),
    FIELD(3, "budgeted", "Charged to the DATA-frame budget: call release_data_frame when consumed."),
    FIELD(4, "eof", "END_STREAM came with the frame."),
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef kSendMembers[] = {
    FIELD(0, "sent", "Bytes of data[offset:] queued by this call."),
    FIELD(1, "stopped", "An H2Stopped when the stream cannot take what was sent, else None."),
    FIELD(2, "handle", "The request handle whose unread body was reset, or None."),
    FIELD(3, "reader_stop", "The stop the body readers of that handle must see, or None."),
    FIELD(4, "flags", "H2_FLAG_* bits."),
    FIELD(5, "done", "Everything asked for is queued."),
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef kResetMembers[] = {
    FIELD(0, "handle", "The stream handle to notify, or None."),
    FIELD(1, "stop", "What the stream's body readers must see, or None."),
    FIELD(2, "flags", "H2_FLAG_* bits."),
    {nullptr, 0, 0, 0, nullptr},
};

#undef FIELD

PyType_Slot kHeadersSlots[] = {
    {Py_tp_doc, const_cast<char*>("What a received HEADERS event means for the driver.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(verdict_dealloc)},
    {Py_tp_members, kHeadersMembers},
    {0, nullptr},
};
PyType_Slot kDataSlots[] = {
    {Py_tp_doc, const_cast<char*>("What a received DATA event means for the driver.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(verdict_dealloc)},
    {Py_tp_members, kDataMembers},
    {0, nullptr},
};
PyType_Slot kSendSlots[] = {
    {Py_tp_doc, const_cast<char*>("The outcome of queuing a head, body data or trailers.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(verdict_dealloc)},
    {Py_tp_members, kSendMembers},
    {0, nullptr},
};
PyType_Slot kResetSlots[] = {
    {Py_tp_doc, const_cast<char*>("The outcome of a local reset or of closing a body reader.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(verdict_dealloc)},
    {Py_tp_members, kResetMembers},
    {0, nullptr},
};

// Basic size for a record of n fields; n must equal the number of FIELD rows in its table, or a
// member would read past the object or a slot would go unnamed.
int size_of(int n) {
  return static_cast<int>(offsetof(VerdictObject, f) + static_cast<std::size_t>(n) * sizeof(PyObject*));
}

py::OnceCell headers_cell, data_cell, send_cell, reset_cell;

}  // namespace

PyTypeObject* recv_headers_verdict_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(headers_cell.get([] {
    return py::create_type("H2RecvHeadersVerdict", size_of(5), py::kFinal, kHeadersSlots);
  }));
}
PyTypeObject* recv_data_verdict_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(data_cell.get(
      [] { return py::create_type("H2RecvDataVerdict", size_of(5), py::kFinal, kDataSlots); }));
}
PyTypeObject* send_verdict_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(send_cell.get(
      [] { return py::create_type("H2SendVerdict", size_of(6), py::kFinal, kSendSlots); }));
}
PyTypeObject* reset_verdict_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(reset_cell.get(
      [] { return py::create_type("H2ResetVerdict", size_of(3), py::kFinal, kResetSlots); }));
}

// Steals a reference to every non-null field, on success and on failure alike, so callers must not
// release them afterwards.
PyObject* new_verdict(PyTypeObject* (*type)() noexcept,
                      std::initializer_list<PyObject*> fields) noexcept {
  // A pending error means that building one of the values may have failed, so no record is made
  // and that error reaches the caller instead of a null being turned into None.
  PyTypeObject* t = PyErr_Occurred() ? nullptr : type();
  PyObject* o = t ? t->tp_alloc(t, 0) : nullptr;
  if (o == nullptr) {
    for (PyObject* f : fields) Py_XDECREF(f);
    return nullptr;
  }
  auto* v = reinterpret_cast<VerdictObject*>(o);
  // Guards the writes below: a longer list would overrun the allocation, a shorter one would leave
  // null slots.
  CV_ASSERT(offsetof(VerdictObject, f) + fields.size() * sizeof(PyObject*) ==
                static_cast<std::size_t>(t->tp_basicsize),
            "one value per field of the record");
  int i = 0;
  // With no error pending, a null value stands for None, which keeps every slot non-null.
  for (PyObject* f : fields) v->f[i++] = f ? f : Py_NewRef(Py_None);
  return o;
}

}  // namespace corvale::h2_py
