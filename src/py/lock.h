// Per-object locks and the release-after-unlock list.
//
// Every mutable object keeps its state behind one `ObjLock`, a PyMutex: blocking on it detaches
// the thread from the interpreter, so a waiter never holds up the interpreter (or a stop-the-
// world pause). Locks are not re-entrant. The garbage collector's traversal only `try_lock`s.
//
// Python references that leave an object's state during a transition must not be released while
// its lock is held (releasing a last reference can run Python code that calls back into the same
// object): the transition moves them into a `ReleaseList`, which drops them after the lock.
#pragma once

#include <atomic>
#include <cstddef>

#include "src/py/python.h"

namespace corvale::py {

class ObjLock {
 public:
  void lock() noexcept { PyMutex_Lock(&m_); }
  void unlock() noexcept { PyMutex_Unlock(&m_); }
  // Takes the lock only if it is free; true when taken. Pairs with unlock().
  bool try_lock() noexcept {
    // 3.13 has no public try-lock: an uncontended PyMutex is the byte 0, locked it is 1.
    uint8_t expected = 0;
    return __atomic_compare_exchange_n(&m_._bits, &expected, uint8_t{1}, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
  }

 private:
  PyMutex m_{};
};

class LockGuard {
 public:
  explicit LockGuard(ObjLock& l) noexcept : l_(&l) { l_->lock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() {
    if (l_) l_->unlock();
  }
  // Releases early; the destructor then does nothing.
  void unlock() noexcept {
    if (l_) {
      l_->unlock();
      l_ = nullptr;
    }
  }

 private:
  ObjLock* l_;
};

// References collected under a lock and released after it. Declare the list before the guard so
// that it is destroyed after the guard has unlocked.
class ReleaseList {
 public:
  ReleaseList() noexcept = default;
  ReleaseList(const ReleaseList&) = delete;
  ReleaseList& operator=(const ReleaseList&) = delete;
  ~ReleaseList() { release_all(); }

  // Takes over a strong reference (null is ignored).
  void add(PyObject* o) noexcept;
  void add(Ref&& r) noexcept { add(r.release()); }
  // Drops every collected reference now. Call only with no object lock held.
  void release_all() noexcept;

 private:
  static constexpr std::size_t kInline = 8;
  PyObject* inline_[kInline];
  PyObject** heap_ = nullptr;
  std::size_t n_ = 0;
  std::size_t cap_ = kInline;
};

}  // namespace corvale::py
