#include "src/py/types.h"

#include <cstdio>

namespace corvale::py {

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
  return PyType_FromSpec(&spec);
}

}  // namespace corvale::py
