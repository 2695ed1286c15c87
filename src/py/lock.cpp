#include "src/py/lock.h"

#include <sched.h>

#include <cstring>
#include <new>

#include "engine/base/alloc.h"

namespace corvale::py {

namespace {

constexpr std::size_t kStripes = 16;
constexpr std::size_t kLine = 64;

// The calling thread's stripe: threads take stripes in turn as they first read a shared object.
std::size_t this_thread_stripe() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t mine = kStripes;
  if (mine == kStripes) mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return mine;
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

struct SharedLock::Stripes {
  struct alignas(kLine) Stripe {
    std::atomic<uint32_t> n{0};
  };
  Stripe s[kStripes];
};

SharedLock::~SharedLock() {
  if (Stripes* s = stripes_.load(std::memory_order_relaxed)) {
    s->~Stripes();
    mem_free(s);
  }
}

std::atomic<uint32_t>* SharedLock::lock_shared() noexcept {
  for (;;) {
    if (Stripes* s = stripes_.load(std::memory_order_acquire)) {
      std::atomic<uint32_t>* c = &s->s[this_thread_stripe()].n;
      // Count first, then look for a writer; the writer sets its bit, then reads the counts.
      c->fetch_add(1, std::memory_order_seq_cst);
      if (!(word_.load(std::memory_order_seq_cst) & kWriter)) return c;
      c->fetch_sub(1, std::memory_order_release);
    } else {
      uint32_t before = word_.fetch_add(1, std::memory_order_seq_cst);
      if (!(before & kWriter)) {
        if (before != 0) spread_readers();
        return &word_;
      }
      word_.fetch_sub(1, std::memory_order_release);
    }
    wait_for_writer();
  }
}

void SharedLock::wait_for_writer() noexcept {
  for (unsigned spins = 0; spins < 100; ++spins) {
    if (!(word_.load(std::memory_order_acquire) & kWriter)) return;
    cpu_relax();
  }
  // Readers wait on the lock word itself, so that a writer's unlock releases all of them at
  // once; queueing on the writers' mutex instead would let each write wait for every parked
  // reader to be woken in turn.
  Py_BEGIN_ALLOW_THREADS
  for (uint32_t w = word_.load(std::memory_order_acquire); w & kWriter;
       w = word_.load(std::memory_order_acquire))
    word_.wait(w, std::memory_order_acquire);
  Py_END_ALLOW_THREADS
}

void SharedLock::spread_readers() noexcept {
  if (stripes_.load(std::memory_order_relaxed)) return;
  auto* fresh = new (mem_alloc(sizeof(Stripes), alignof(Stripes))) Stripes();
  Stripes* expected = nullptr;
  if (!stripes_.compare_exchange_strong(expected, fresh, std::memory_order_seq_cst)) {
    fresh->~Stripes();
    mem_free(fresh);
  }
}

void SharedLock::lock() noexcept {
  PyMutex_Lock(&writers_);
  word_.fetch_or(kWriter, std::memory_order_seq_cst);
  wait_for_readers();
}

void SharedLock::unlock() noexcept {
  word_.fetch_and(~kWriter, std::memory_order_release);
  word_.notify_all();  // cheap while nobody waits
  PyMutex_Unlock(&writers_);
}

void SharedLock::wait_for_readers() noexcept {
  // Readers hold the lock only while they copy or convert what they read, so a short spin
  // usually suffices; past it the writer yields the processor, detached from the interpreter so
  // that it never holds up a stop-the-world pause.
  for (unsigned spins = 0;; ++spins) {
    // Sequentially consistent, like the readers' count-then-check, so that a reader either sees
    // the writer bit or is seen here.
    bool busy = (word_.load(std::memory_order_seq_cst) & ~kWriter) != 0;
    if (!busy) {
      if (Stripes* s = stripes_.load(std::memory_order_seq_cst)) {
        for (auto& st : s->s) {
          if (st.n.load(std::memory_order_seq_cst) != 0) {
            busy = true;
            break;
          }
        }
      }
    }
    if (!busy) return;
    if (spins < 1000) {
      cpu_relax();
    } else {
      Py_BEGIN_ALLOW_THREADS
      sched_yield();
      Py_END_ALLOW_THREADS
    }
  }
}

void ReleaseList::add(PyObject* o) noexcept {
  if (o == nullptr) return;
  if (n_ == cap_) {
    std::size_t cap = cap_ * 2;
    auto* h = static_cast<PyObject**>(mem_alloc(cap * sizeof(PyObject*)));
    std::memcpy(h, heap_ ? heap_ : inline_, n_ * sizeof(PyObject*));
    mem_free(heap_);
    heap_ = h;
    cap_ = cap;
  }
  (heap_ ? heap_ : inline_)[n_++] = o;
}

void ReleaseList::release_all() noexcept {
  // Entries added while releasing (a finaliser cannot reach this list) do not occur.
  PyObject** v = heap_ ? heap_ : inline_;
  std::size_t n = n_;
  n_ = 0;
  for (std::size_t i = 0; i < n; ++i) Py_DECREF(v[i]);
  mem_free(heap_);
  heap_ = nullptr;
  cap_ = kInline;
}

}  // namespace corvale::py
