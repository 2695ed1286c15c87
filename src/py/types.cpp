#include "src/py/types.h"

#include <cstdint>
#include <cstdio>

namespace corvale::py {

namespace {

// The module's classes live until the process ends (their cells never let go of them), yet every
// instance made or freed adjusts its class's reference count. On the free-threaded 3.13
// interpreter that count is a shared atomic whenever the class was created by another thread, so
// threads that each build their own heads still contend for one cache line per class. Making the
// class immortal turns those increments into a plain read. The interpreter does this itself when
// the count set by its owning thread overflows 32 bits (3.14 gives heap types per-thread counts
// instead, and builds with the GIL have no such contention).
void make_immortal(PyObject* type) noexcept {
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
  // Only the thread that owns the object may set its count this way; a new class belongs to the
  // thread that made it.
  if (_Py_IsOwnedByCurrentThread(type)) Py_SET_REFCNT(type, static_cast<Py_ssize_t>(UINT32_MAX) + 1);
#else
  (void)type;
#endif
}

}  // namespace

PyObject* create_type(const char* name, int basicsize, unsigned flags, PyType_Slot* slots) noexcept {
  char full[128];
  std::snprintf(full, sizeof full, "corvale._corvale.%s", name);
  unsigned long tp_flags = Py_TPFLAGS_DEFAULT;
  if (flags & kSubclassable) tp_flags |= Py_TPFLAGS_BASETYPE;
  if (flags & kGc) tp_flags |= Py_TPFLAGS_HAVE_GC;
  bool has_new = false;
  for (PyType_Slot* s = slots; s->slot; ++s) has_new |= (s->slot == Py_tp_new);
  if (!has_new) tp_flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec = {full, basicsize, 0, static_cast<unsigned int>(tp_flags), slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type) make_immortal(type);
  return type;
}

}  // namespace corvale::py
