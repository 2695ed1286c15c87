/*
 * Implements a Python object around one atomic byte that goes from 0 to 1 once. Creation sets the
 * byte to 0, try_acquire attempts the single change with a compare-and-exchange, and is_set only
 * reads it. No method resets it, so a latch cannot be reused.
 */
#include "src/h1/once_latch.h"

#include <atomic>
#include <cstdint>

#include "src/py/args.h"
#include "src/py/methods.h"
#include "src/py/once.h"
#include "src/py/types.h"

namespace corvale::h1_py {

namespace {

struct LatchObject {
  PyObject_HEAD
  std::atomic<uint8_t> state;  // 0 clear, 1 acquired; never returns to 0
};

LatchObject* as_latch(PyObject* o) { return reinterpret_cast<LatchObject*>(o); }

const py::Signature kNewSig("OnceLatch()");

PyObject* latch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The signature has no parameters, so there is no output array to fill and null is passed.
  if (!py::parse_tuple(kNewSig, args, kwargs, nullptr)) return nullptr;
  PyObject* o = type->tp_alloc(type, 0);
  // tp_alloc gives raw object memory and runs no C++ constructor, so the atomic is constructed in
  // place.
  if (o) new (&as_latch(o)->state) std::atomic<uint8_t>(0);
  return o;
}

// An instance of a heap type owns a reference to its type. The type is read before the memory is
// freed and released last, since tp_free is reached through it.
void latch_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* try_acquire(PyObject* self, PyObject*) {
  uint8_t expected = 0;
  // If 0 is found it becomes 1 and the caller wins; if 1 is found nothing is stored and the result
  // is false. The strong form matters: the weak one may fail spuriously and report False while the
  // latch is still clear.
  bool won = as_latch(self)->state.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
  return PyBool_FromLong(won);
}

PyObject* g_is_set(PyObject* self, void*) {
  // A snapshot: True is final, but False may be out of date by the time the caller acts on it.
  return PyBool_FromLong(as_latch(self)->state.load(std::memory_order_seq_cst) == 1);
}

PyMethodDef kMethods[] = {
    CV_NOARGS_METHOD("OnceLatch", "try_acquire", try_acquire,
        "True for the first caller ever, False for every later call."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetters[] = {
    {"is_set", g_is_set, nullptr, "True once try_acquire() has succeeded.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("OnceLatch()\n--\n\n"
                                  "A one-shot latch: try_acquire() succeeds exactly once.")},
    {Py_tp_new, reinterpret_cast<void*>(latch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(latch_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetters},
    {0, nullptr},
};

py::OnceCell type_cell;

}  // namespace

PyTypeObject* once_latch_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] {
    return py::create_type("OnceLatch", sizeof(LatchObject), py::kFinal, kSlots);
  }));
}

}  // namespace corvale::h1_py
