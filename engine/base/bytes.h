// Shared byte slices and growable byte buffers.
//
// `Bytes` is an immutable view of bytes that either live in a reference-counted heap block or in
// static storage. Copying a `Bytes` shares the block; `slice` narrows the view without copying.
// `BytesMut` is a growable buffer over a block. Splitting a prefix off (`split_to`, `split`) hands
// the prefix out as its own buffer that shares the block; the original keeps the rest and its
// spare capacity. A split-off prefix never writes into bytes it does not own: its capacity ends
// where its bytes end, so growing it moves it to a fresh block. `unsplit` joins two buffers back
// without a copy when they still lie side by side in one block.
//
// Reference counts are atomic: slices of one block may be held by objects used from different
// threads. The bytes a handle can see never change while any handle sees them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/base/invariant.h"

namespace corvale {

// The heap block behind shared bytes. Internal to Bytes and BytesMut.
struct BytesBlock {
  std::atomic<std::size_t> refs;
  std::size_t cap;
  // Followed by `cap` bytes of storage.
  unsigned char* data() noexcept { return reinterpret_cast<unsigned char*>(this + 1); }

  // A block with one reference and room for `cap` bytes. Never null.
  static BytesBlock* create(std::size_t cap) noexcept;
  void retain() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    // A sole owner has nobody to race with (another reference would have to exist for anyone to
    // take one), so the locked decrement, costly on every core, is skipped for the last one.
    if (refs.load(std::memory_order_acquire) == 1 ||
        refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      destroy();
  }
  void destroy() noexcept;
  bool unique() const noexcept { return refs.load(std::memory_order_acquire) == 1; }
};

class Bytes {
 public:
  Bytes() noexcept = default;
  Bytes(const Bytes& o) noexcept : block_(o.block_), ptr_(o.ptr_), len_(o.len_) {
    if (block_) block_->retain();
  }
  Bytes(Bytes&& o) noexcept : block_(o.block_), ptr_(o.ptr_), len_(o.len_) {
    o.block_ = nullptr;
    o.ptr_ = nullptr;
    o.len_ = 0;
  }
  Bytes& operator=(const Bytes& o) noexcept {
    if (this != &o) {
      Bytes t(o);
      swap(t);
    }
    return *this;
  }
  Bytes& operator=(Bytes&& o) noexcept {
    Bytes t(static_cast<Bytes&&>(o));
    swap(t);
    return *this;
  }
  ~Bytes() {
    if (block_) block_->release();
  }

  // Bytes in static storage (never freed); no allocation.
  static Bytes from_static(std::string_view s) noexcept {
    Bytes b;
    b.ptr_ = reinterpret_cast<const unsigned char*>(s.data());
    b.len_ = s.size();
    return b;
  }
  // A fresh block holding a copy of the given bytes (no allocation when n is 0).
  static Bytes copy_from(const void* p, std::size_t n) noexcept;
  static Bytes copy_from(std::string_view s) noexcept { return copy_from(s.data(), s.size()); }
  // A fresh block holding `a` followed by `b` (no allocation when both are empty).
  static Bytes concat(std::string_view a, std::string_view b) noexcept;

  const unsigned char* data() const noexcept { return ptr_; }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::string_view view() const noexcept {
    return std::string_view(reinterpret_cast<const char*>(ptr_), len_);
  }
  unsigned char operator[](std::size_t i) const noexcept { return ptr_[i]; }
  // The size of the heap block this view keeps alive (0 for static or empty bytes).
  std::size_t block_size() const noexcept { return block_ ? block_->cap : 0; }
  // Which heap block this view keeps alive (equal for views of one block; null for static or
  // empty bytes). For accounting, as in tests of what a structure keeps alive.
  const void* block_id() const noexcept { return block_; }

  // The bytes [off, off + n) of this view, sharing the block. Requires off + n <= size().
  Bytes slice(std::size_t off, std::size_t n) const noexcept {
    CV_ASSERT(off <= len_ && n <= len_ - off, "slice within bounds");
    Bytes b(*this);
    b.ptr_ += off;
    b.len_ = n;
    return b;
  }
  // A slice given by a view that lies inside this one.
  Bytes slice_ref(std::string_view inner) const noexcept {
    auto p = reinterpret_cast<const unsigned char*>(inner.data());
    CV_ASSERT(inner.empty() || (p >= ptr_ && p + inner.size() <= ptr_ + len_),
              "slice_ref within the view");
    if (inner.empty()) return Bytes();
    return slice(static_cast<std::size_t>(p - ptr_), inner.size());
  }

  // Narrows this view to `inner`, a view that lies inside it, without a reference-count step
  // (an empty `inner` lets the block go).
  void narrow_to(std::string_view inner) noexcept {
    auto p = reinterpret_cast<const unsigned char*>(inner.data());
    CV_ASSERT(inner.empty() || (p >= ptr_ && p + inner.size() <= ptr_ + len_),
              "narrow_to within the view");
    if (inner.empty()) {
      Bytes().swap(*this);
      return;
    }
    ptr_ = p;
    len_ = inner.size();
  }

  void swap(Bytes& o) noexcept {
    std::swap(block_, o.block_);
    std::swap(ptr_, o.ptr_);
    std::swap(len_, o.len_);
  }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Bytes& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  friend class BytesMut;
  friend class SliceBatch;
  BytesBlock* block_ = nullptr;
  const unsigned char* ptr_ = nullptr;
  std::size_t len_ = 0;
};

// A run of slices of one buffer whose references are taken in one step: `n` of them when the
// batch is made, one handed to each slice `take` makes, and those not taken given back when the
// batch ends. Filing the values of a head makes a slice per header line, and a locked increment
// per slice waits each time for every store before it; one increment for all of them does not.
// `src` must outlive the batch.
class SliceBatch {
 public:
  SliceBatch(const Bytes& src, std::size_t n) noexcept : src_(src), left_(src.block_ ? n : 0) {
    if (left_) src.block_->refs.fetch_add(left_, std::memory_order_relaxed);
  }
  SliceBatch(const SliceBatch&) = delete;
  SliceBatch& operator=(const SliceBatch&) = delete;
  // `src` still holds its own reference, so giving back the rest never frees the block.
  ~SliceBatch() {
    if (left_) src_.block_->refs.fetch_sub(left_, std::memory_order_release);
  }

  // src.slice(off, n), on one of the batch's references. At most `n` calls in all.
  Bytes take(std::size_t off, std::size_t n) noexcept {
    CV_ASSERT(off <= src_.len_ && n <= src_.len_ - off, "slice within bounds");
    Bytes b;
    if (src_.block_) {
      CV_ASSERT(left_ > 0, "a slice batch hands out the references it took");
      --left_;
      b.block_ = src_.block_;
    }
    b.ptr_ = src_.ptr_ + off;
    b.len_ = n;
    return b;
  }

 private:
  const Bytes& src_;
  std::size_t left_;
};

class BytesMut {
 public:
  BytesMut() noexcept = default;
  explicit BytesMut(std::size_t capacity) noexcept { reserve(capacity); }
  BytesMut(const BytesMut&) = delete;
  BytesMut& operator=(const BytesMut&) = delete;
  BytesMut(BytesMut&& o) noexcept : block_(o.block_), ptr_(o.ptr_), len_(o.len_), cap_(o.cap_) {
    o.block_ = nullptr;
    o.ptr_ = nullptr;
    o.len_ = o.cap_ = 0;
  }
  BytesMut& operator=(BytesMut&& o) noexcept {
    BytesMut t(static_cast<BytesMut&&>(o));
    swap(t);
    return *this;
  }
  ~BytesMut() {
    if (block_) block_->release();
  }

  unsigned char* data() noexcept { return ptr_; }
  const unsigned char* data() const noexcept { return ptr_; }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  // Bytes that can be appended without moving to a new block.
  std::size_t capacity() const noexcept { return cap_; }
  // The size of the heap block behind the buffer (0 without one).
  std::size_t block_size() const noexcept { return block_ ? block_->cap : 0; }
  std::string_view view() const noexcept {
    return std::string_view(reinterpret_cast<const char*>(ptr_), len_);
  }

  // Makes room for at least `additional` more bytes.
  void reserve(std::size_t additional) noexcept {
    if (cap_ - len_ < additional) grow(additional);
  }
  void append(const void* p, std::size_t n) noexcept {
    if (n == 0) return;
    reserve(n);
    std::memcpy(ptr_ + len_, p, n);
    len_ += n;
  }
  void append(std::string_view s) noexcept { append(s.data(), s.size()); }
  void push_back(unsigned char c) noexcept {
    reserve(1);
    ptr_[len_++] = c;
  }
  // Writable room of at least `n` bytes at the end; commit what was written with `commit`.
  unsigned char* prepare(std::size_t n) noexcept {
    reserve(n);
    return ptr_ + len_;
  }
  void commit(std::size_t n) noexcept {
    CV_ASSERT(n <= cap_ - len_, "commit within the prepared room");
    len_ += n;
  }
  // Length 0, capacity kept (when the block is not shared).
  void clear() noexcept { len_ = 0; }
  // Shortens the buffer to `n` bytes (n <= size()).
  void truncate(std::size_t n) noexcept {
    if (n < len_) len_ = n;
  }
  // Drops the first `n` bytes (n <= size()).
  void advance(std::size_t n) noexcept {
    CV_ASSERT(n <= len_, "advance within bounds");
    ptr_ += n;
    len_ -= n;
    cap_ -= n;
  }

  // Splits the first `n` bytes off and returns them; this buffer keeps the rest and the spare
  // capacity. No bytes are copied.
  BytesMut split_to(std::size_t n) noexcept;
  // Splits the whole content off (split_to(size())).
  BytesMut split() noexcept { return split_to(len_); }
  // Appends `other` after this buffer's bytes: without a copy when this buffer is empty (it
  // takes `other` over) or when `other` starts exactly where this buffer's bytes end in the same
  // block; otherwise the bytes are copied.
  void unsplit(BytesMut&& other) noexcept;
  // The content as an immutable slice; the buffer is left empty.
  Bytes freeze() noexcept;
  // Splits the first `n` bytes off as an immutable slice (split_to(n).freeze() in one step, with
  // one reference-count step instead of three).
  Bytes split_frozen(std::size_t n) noexcept;

  void swap(BytesMut& o) noexcept {
    std::swap(block_, o.block_);
    std::swap(ptr_, o.ptr_);
    std::swap(len_, o.len_);
    std::swap(cap_, o.cap_);
  }

 private:
  void grow(std::size_t additional) noexcept;

  BytesBlock* block_ = nullptr;
  unsigned char* ptr_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;  // from ptr_ to the end of the region this handle may write
};

}  // namespace corvale
