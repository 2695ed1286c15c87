// Garbage-collector support for the classes that hold Python objects behind their lock.
//
// Traversal runs while the collector has stopped the world, possibly while another thread holds
// the object's lock: it must never wait, so it only tries the lock and reports nothing when the
// object is busy (the object is then simply not collected this time). Clearing runs with the
// world started again and waits for the lock like any method; the references it takes out are
// released after the lock (ReleaseList).
#pragma once

#include "src/py/lock.h"
#include "src/py/python.h"

namespace corvale::py {

// Holds an object's lock for a traversal when it could be taken without waiting.
class TraverseGuard {
 public:
  explicit TraverseGuard(ObjLock& l) noexcept : l_(l), locked_(l.try_lock()) {}
  TraverseGuard(const TraverseGuard&) = delete;
  TraverseGuard& operator=(const TraverseGuard&) = delete;
  ~TraverseGuard() {
    if (locked_) l_.unlock();
  }
  bool locked() const noexcept { return locked_; }

 private:
  ObjLock& l_;
  bool locked_;
};

// Moves an owned reference out of a field into `rl` (null fields are left alone).
inline void take_into(PyObject*& field, ReleaseList& rl) noexcept {
  rl.add(field);
  field = nullptr;
}

}  // namespace corvale::py
