#include "engine/base/alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/base/invariant.h"

#if !CORVALE_SYSTEM_ALLOC
#include <mimalloc.h>
#endif

namespace corvale {

#if CORVALE_SYSTEM_ALLOC

// Sanitizer builds: aligned system allocation. The block keeps its size in a header so that
// realloc can copy it.
namespace {
struct Header {
  std::size_t size;
  std::size_t offset;
};
constexpr std::size_t kHeader = 2 * alignof(std::max_align_t);
}  // namespace

void* mem_alloc(std::size_t size, std::size_t align) noexcept {
  if (align < alignof(std::max_align_t)) align = alignof(std::max_align_t);
  std::size_t pad = kHeader > align ? kHeader : align;
  char* raw = static_cast<char*>(std::malloc(size + pad + align));
  CV_ASSERT(raw != nullptr, "allocation failed");
  std::size_t addr = reinterpret_cast<std::size_t>(raw) + pad;
  addr = (addr + align - 1) & ~(align - 1);
  char* p = reinterpret_cast<char*>(addr);
  Header* h = reinterpret_cast<Header*>(p) - 1;
  h->size = size;
  h->offset = static_cast<std::size_t>(p - raw);
  return p;
}

void* mem_zalloc(std::size_t size, std::size_t align) noexcept {
  void* p = mem_alloc(size, align);
  std::memset(p, 0, size);
  return p;
}

void* mem_realloc(void* p, std::size_t size, std::size_t align) noexcept {
  if (p == nullptr) return mem_alloc(size, align);
  Header* h = static_cast<Header*>(p) - 1;
  void* q = mem_alloc(size, align);
  std::memcpy(q, p, h->size < size ? h->size : size);
  mem_free(p);
  return q;
}

void mem_free(void* p) noexcept {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  std::free(static_cast<char*>(p) - h->offset);
}

#else

// mimalloc's plain blocks are aligned to 8 bytes, and to 16 once they are larger than 8 bytes;
// the aligned entry points are slower and serve only what that does not cover.
inline bool plain_block_aligned(std::size_t size, std::size_t align) noexcept {
  return align <= 8 || (align <= 16 && size > 8);
}

void* mem_alloc(std::size_t size, std::size_t align) noexcept {
  void* p = plain_block_aligned(size, align) ? mi_malloc(size == 0 ? 1 : size)
                                             : mi_malloc_aligned(size == 0 ? 1 : size, align);
  CV_ASSERT(p != nullptr, "allocation failed");
  CV_ASSERT((reinterpret_cast<std::uintptr_t>(p) & (align - 1)) == 0, "allocation aligned");
  return p;
}

void* mem_zalloc(std::size_t size, std::size_t align) noexcept {
  void* p = mi_zalloc_aligned(size == 0 ? 1 : size, align);
  CV_ASSERT(p != nullptr, "allocation failed");
  return p;
}

void* mem_realloc(void* p, std::size_t size, std::size_t align) noexcept {
  void* q = mi_realloc_aligned(p, size == 0 ? 1 : size, align);
  CV_ASSERT(q != nullptr, "allocation failed");
  return q;
}

void mem_free(void* p) noexcept { mi_free(p); }

#endif

}  // namespace corvale
