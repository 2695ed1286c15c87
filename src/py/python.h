// Includes Python.h the one way the binding layer does, and the small owning reference used
// throughout.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace corvale::py {

// An owned (strong) reference. Releasing runs Py_XDECREF, which may run arbitrary Python code:
// never let one die while an object lock is held (see ReleaseList in lock.h).
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (may be null).
  explicit Ref(PyObject* o) noexcept : o_(o) {}
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& r) noexcept : o_(r.o_) { Py_XINCREF(o_); }
  Ref(Ref&& r) noexcept : o_(r.o_) { r.o_ = nullptr; }
  Ref& operator=(Ref r) noexcept {
    std::swap(o_, r.o_);
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }

  PyObject* get() const noexcept { return o_; }
  // Hands the reference over to the caller.
  PyObject* release() noexcept { return std::exchange(o_, nullptr); }
  explicit operator bool() const noexcept { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

}  // namespace corvale::py
