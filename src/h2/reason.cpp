/*
 * Builds a Python class that acts like an integer enumeration of the HTTP/2 error codes 0 to 13.
 * The first h2_reason_type() call creates the type, makes one member per code and attaches it to
 * the class by name. Equality, hash and integer conversion all work from the stored code, so a
 * member finds the same dict entry as its plain integer. Nothing changes a code after creation, so
 * the objects need no lock.
 */
#include "src/h2/reason.h"

#include <cstdint>

#include "src/py/args.h"
#include "src/py/once.h"
#include "src/py/types.h"

namespace corvale::h2_py {

namespace {

// The position in the table is the code, so CANCEL at index 8 is code 8; reordering entries would
// rename the codes.
constexpr const char* kNames[] = {
    "NO_ERROR",      "PROTOCOL_ERROR",    "INTERNAL_ERROR",      "FLOW_CONTROL_ERROR",
    "SETTINGS_TIMEOUT", "STREAM_CLOSED",  "FRAME_SIZE_ERROR",    "REFUSED_STREAM",
    "CANCEL",        "COMPRESSION_ERROR", "CONNECT_ERROR",       "ENHANCE_YOUR_CALM",
    "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
};
// Must match the number of entries in kNames, since it bounds the constructor check, the member
// cells and the loop that attaches members.
constexpr uint32_t kCount = 14;

struct ReasonObject {
  PyObject_HEAD
  uint32_t code;
};

uint32_t code_of(PyObject* o) { return reinterpret_cast<ReasonObject*>(o)->code; }

PyObject* make_instance(PyTypeObject* type, uint32_t code) {
  PyObject* o = type->tp_alloc(type, 0);
  if (o) reinterpret_cast<ReasonObject*>(o)->code = code;
  return o;
}

const py::Param kNewParams[] = {{"code", true}};
const py::Signature kNewSig("H2Reason()", kNewParams);

PyObject* reason_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  uint32_t code;
  if (!py::parse_tuple(kNewSig, args, kwargs, a) || !py::arg_int<uint32_t>(a[0], &code, "code"))
    return nullptr;
  // This check keeps every later kNames lookup inside the table: 13 is accepted, 14 raises
  // ValueError.
  if (code >= kCount) {
    PyErr_Format(PyExc_ValueError, "%u is not a valid H2Reason", code);
    return nullptr;
  }
  return make_instance(type, code);
}

void reason_dealloc(PyObject* self) {
  // The type is read first because self is gone after tp_free. An instance of a heap type owns a
  // reference to it, which is given back last.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* reason_repr(PyObject* self) {
  return PyUnicode_FromFormat("H2Reason.%s", kNames[code_of(self)]);
}

// Equal objects must hash alike, and a small int hashes to itself. Codes stay below 14, so the
// result is never -1, which CPython reserves for errors.
Py_hash_t reason_hash(PyObject* self) { return static_cast<Py_hash_t>(code_of(self)); }

PyObject* reason_int(PyObject* self) { return PyLong_FromUnsignedLong(code_of(self)); }

// The other side as a code: an H2Reason's own, or an integer in the unsigned 32-bit range.
bool other_code(PyObject* other, uint32_t* out) {
  PyTypeObject* t = h2_reason_type();
  if (t && PyObject_TypeCheck(other, t)) {
    *out = code_of(other);
    return true;
  }
  if (t == nullptr) PyErr_Clear();
  PyObject* idx = PyNumber_Index(other);
  if (idx == nullptr) {
    PyErr_Clear();
    return false;
  }
  long long v = PyLong_AsLongLong(idx);
  Py_DECREF(idx);
  // -1 is both a legal value and the error mark, so only PyErr_Occurred tells them apart. An
  // integer too big for long long ends here and simply counts as not comparable.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (v < 0 || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

PyObject* reason_richcompare(PyObject* self, PyObject* other, int op) {
  // NotImplemented lets Python try the other operand; for an ordering such as < this normally ends
  // in TypeError.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  uint32_t c;
  if (!other_code(other, &c)) Py_RETURN_NOTIMPLEMENTED;
  bool eq = c == code_of(self);
  return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

PyObject* g_name(PyObject* self, void*) { return PyUnicode_FromString(kNames[code_of(self)]); }
PyObject* g_value(PyObject* self, void*) { return PyLong_FromUnsignedLong(code_of(self)); }

PyGetSetDef kGetters[] = {
    {"name", g_name, nullptr, "The member name.", nullptr},
    {"value", g_value, nullptr, "The error code as an int.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("H2Reason(code)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(reason_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reason_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(reason_repr)},
    {Py_tp_str, reinterpret_cast<void*>(reason_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(reason_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(reason_richcompare)},
    {Py_tp_getset, kGetters},
    {Py_nb_int, reinterpret_cast<void*>(reason_int)},
    {Py_nb_index, reinterpret_cast<void*>(reason_int)},
    {0, nullptr},
};

py::OnceCell type_cell;
py::OnceCell member_cells[kCount];

// One shared instance per code, created once; the class keeps a reference as its attribute.
PyObject* init_h2_reason_member(PyTypeObject* type, uint32_t code) {
  return member_cells[code].get([&] { return make_instance(type, code); });
}

}  // namespace

PyTypeObject* h2_reason_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([]() -> PyObject* {
    PyObject* t = py::create_type("H2Reason", sizeof(ReasonObject), py::kFinal, kSlots);
    if (t == nullptr) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(t);
    // Members are made from the local `type`, not through h2_reason_type(), because its cell is
    // still being filled at this point.
    for (uint32_t code = 0; code < kCount; ++code) {
      PyObject* member = init_h2_reason_member(type, code);
      if (member == nullptr || PyObject_SetAttrString(t, kNames[code], member) < 0) {
        Py_DECREF(t);
        return nullptr;
      }
    }
    return t;
  }));
}

}  // namespace corvale::h2_py
