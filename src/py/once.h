// Once-only cells for process-wide Python values (type objects, exception types, interned
// strings, constants).
//
// The first thread that needs the value creates it while attached to the interpreter; any other
// thread that needs it meanwhile blocks on the cell's PyMutex, which detaches it from the
// interpreter while it waits, and finds the value when it wakes. A failed creation leaves the
// cell empty (with the error set in the creating thread), so a later use tries again. The value
// lives until the process ends. Reads after creation take no lock.
#pragma once

#include <atomic>

#include "src/py/python.h"

namespace corvale::py {

class OnceCell {
 public:
  constexpr OnceCell() noexcept = default;

  // The value (borrowed), creating it with `create()` (which returns a new reference, or null
  // with an exception set) on first use. Null with the exception set when creation failed.
  template <class F>
  PyObject* get(F&& create) {
    PyObject* v = value_.load(std::memory_order_acquire);
    if (v) return v;
    return slow(static_cast<F&&>(create));
  }

  // The value if it has been created, else null (no error set).
  PyObject* peek() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  template <class F>
  PyObject* slow(F&& create) {
    PyMutex_Lock(&mu_);
    PyObject* v = value_.load(std::memory_order_relaxed);
    if (!v) {
      v = create();
      if (v) value_.store(v, std::memory_order_release);
    }
    PyMutex_Unlock(&mu_);
    return v;
  }

  std::atomic<PyObject*> value_{nullptr};
  PyMutex mu_{};
};

}  // namespace corvale::py
