// The module's heap memory.
//
// Every engine container allocates through `Allocator<T>`, which calls mimalloc (mi_malloc for
// the alignment every mimalloc block has anyway, else the aligned entry points mi_malloc_aligned,
// mi_zalloc_aligned, mi_realloc_aligned; mi_free). The process-wide
// operator new is left alone. Sanitizer and fuzz builds define CORVALE_SYSTEM_ALLOC so that the
// sanitizers see every allocation; the contract is the same.
//
// An allocation that cannot be served ends the process (invariant "allocation failed"): engine
// code never sees a null pointer and never throws.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvale {

// Returns `size` bytes aligned to `align` (a power of two). Never returns null.
void* mem_alloc(std::size_t size, std::size_t align = alignof(std::max_align_t)) noexcept;
// Like mem_alloc, with the bytes zeroed.
void* mem_zalloc(std::size_t size, std::size_t align = alignof(std::max_align_t)) noexcept;
// Resizes a block from mem_alloc/mem_zalloc/mem_realloc, keeping its alignment and contents.
void* mem_realloc(void* p, std::size_t size,
                  std::size_t align = alignof(std::max_align_t)) noexcept;
// Frees a block from any of the above; null is accepted.
void mem_free(void* p) noexcept;

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(mem_alloc(n * sizeof(T), alignof(T) < alignof(std::max_align_t)
                                                        ? alignof(std::max_align_t)
                                                        : alignof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { mem_free(p); }

  template <class U>
  bool operator==(const Allocator<U>&) const noexcept { return true; }
};

template <class T>
using Vec = std::vector<T, Allocator<T>>;
using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

// Deleter for objects made by make_owned.
struct OwnedDelete {
  template <class T>
  void operator()(T* p) const noexcept {
    p->~T();
    mem_free(p);
  }
};
template <class T>
using Owned = std::unique_ptr<T, OwnedDelete>;

template <class T, class... Args>
Owned<T> make_owned(Args&&... args) {
  void* p = mem_alloc(sizeof(T), alignof(T) < alignof(std::max_align_t) ? alignof(std::max_align_t)
                                                                         : alignof(T));
  return Owned<T>(new (p) T(std::forward<Args>(args)...));
}

// Base for engine objects created with plain `new`: routes them through the same allocator.
struct HeapObject {
  static void* operator new(std::size_t n) { return mem_alloc(n); }
  static void operator delete(void* p) noexcept { mem_free(p); }
};

}  // namespace corvale
