// Per-object locks and the release-after-unlock list.
//
// Every mutable object keeps its state behind one `ObjLock`, a PyMutex: blocking on it detaches
// the thread from the interpreter, so a waiter never holds up the interpreter (or a stop-the-
// world pause). Locks are not re-entrant. The garbage collector's traversal only `try_lock`s.
//
// Python references that leave an object's state during a transition must not be released while
// its lock is held (releasing a last reference can run Python code that calls back into the same
// object): the transition moves them into a `ReleaseList`, which drops them after the lock.
//
// ThreadSanitizer cannot see into the interpreter's mutex (its fast path is an atomic operation
// inside the uninstrumented interpreter), so under TSan the lock states its own acquire and
// release edges on the lock's address: what one holder wrote is ordered before the next holder.
#pragma once

#include <atomic>
#include <cstddef>

#include "src/py/python.h"

#if defined(__SANITIZE_THREAD__)
#define CORVALE_TSAN_LOCKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVALE_TSAN_LOCKS 1
#endif
#endif

#if CORVALE_TSAN_LOCKS
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace corvale::py {

class ObjLock {
 public:
  void lock() noexcept {
    PyMutex_Lock(&m_);
    acquired();
  }
  void unlock() noexcept {
    releasing();
    PyMutex_Unlock(&m_);
  }
  // Takes the lock only if it is free; true when taken. Pairs with unlock().
  bool try_lock() noexcept {
    // 3.13 has no public try-lock: an uncontended PyMutex is the byte 0, locked it is 1.
    uint8_t expected = 0;
    bool taken = __atomic_compare_exchange_n(&m_._bits, &expected, uint8_t{1}, false,
                                             __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
    if (taken) acquired();
    return taken;
  }

 private:
#if CORVALE_TSAN_LOCKS
  void acquired() noexcept { __tsan_acquire(&m_); }
  void releasing() noexcept { __tsan_release(&m_); }
#else
  void acquired() noexcept {}
  void releasing() noexcept {}
#endif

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
