#include "src/py/lock.h"

#include <cstring>

#include "engine/base/alloc.h"

namespace corvale::py {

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
