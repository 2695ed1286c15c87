// Heap types from slot tables, and the lifecycle of the C++ state inside instances.
//
// Every class is created once (see once.h) by `create_type` under the name
// "corvale._corvale.<Class>". Instances carry no dictionary and no weak-reference slot. Final
// classes cannot be subclassed; only the classes that hold Python objects take part in garbage
// collection. A class without Py_tp_new cannot be instantiated from Python.
//
// The C++ state of an instance lives in a member of the object struct: `construct` runs its
// constructor in place after allocation, `destroy` runs its destructor before the memory is
// freed.
#pragma once

#include <new>
#include <utility>

#include "src/py/python.h"

namespace corvale::py {

enum TypeFlags : unsigned {
  kFinal = 0,
  kSubclassable = 1u << 0,
  kGc = 1u << 1,
};

// Creates the type "corvale._corvale.<name>"; a new reference, or null with an exception set.
PyObject* create_type(const char* name, int basicsize, unsigned flags, PyType_Slot* slots) noexcept;

// Allocates an instance of `type` with its C++ member `T Obj::*field` default-constructed from
// `args`. Null with MemoryError set when the allocation fails.
template <class Obj, class T, class... A>
Obj* new_instance(PyTypeObject* type, T Obj::*field, A&&... args) noexcept {
  PyObject* o = type->tp_alloc(type, 0);
  if (o == nullptr) return nullptr;
  Obj* obj = reinterpret_cast<Obj*>(o);
  new (&(obj->*field)) T(std::forward<A>(args)...);
  return obj;
}

// Runs the member's destructor, frees the instance and releases the heap type's reference. For
// GC types the object must have been untracked first.
template <class Obj, class T>
void destroy_instance(PyObject* self, T Obj::*field) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  (reinterpret_cast<Obj*>(self)->*field).~T();
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace corvale::py
