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
#include <cstdint>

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

// A reader-writer lock for objects that are read far more often than changed, by many threads at
// once (a HeaderMap shared between request handlers). Readers run side by side; a writer
// excludes readers and other writers. Not re-entrant, in either mode.
//
// Readers are counted in the lock word until two of them are seen inside at once; from then on
// each thread counts itself in a stripe of its own (one cache line per stripe, allocated on that
// first overlap), so that readers on different threads write to different lines and a read costs
// no cache-line transfer between cores. A writer queues on a PyMutex behind other writers
// (parking detached from the interpreter), sets the writer bit and waits for every count to
// drain; readers that meet the bit step back and wait, detached, on the lock word until the
// writer clears it. Writers are never starved by a stream of readers: a reader that sees the bit
// does not enter.
class SharedLock {
 public:
  SharedLock() noexcept = default;
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
  ~SharedLock();

  void lock() noexcept;
  void unlock() noexcept;
  // Returns the count this reader entered, to hand back to unlock_shared.
  std::atomic<uint32_t>* lock_shared() noexcept;
  static void unlock_shared(std::atomic<uint32_t>* count) noexcept {
    count->fetch_sub(1, std::memory_order_release);
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  struct Stripes;

  void spread_readers() noexcept;
  void wait_for_readers() noexcept;
  void wait_for_writer() noexcept;

  std::atomic<uint32_t> word_{0};  // kWriter, and the readers counted here
  std::atomic<Stripes*> stripes_{nullptr};
  PyMutex writers_{};
};

class SharedGuard {
 public:
  explicit SharedGuard(SharedLock& l) noexcept : count_(l.lock_shared()) {}
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;
  ~SharedGuard() { SharedLock::unlock_shared(count_); }

 private:
  std::atomic<uint32_t>* count_;
};

class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(SharedLock& l) noexcept : l_(l) { l_.lock(); }
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
  ~ExclusiveGuard() { l_.unlock(); }

 private:
  SharedLock& l_;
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
