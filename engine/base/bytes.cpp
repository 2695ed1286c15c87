/*
 * Creates, grows and divides the reference-counted blocks behind shared byte slices. Splitting
 * takes one more reference on the block and moves the buffer's own start past the prefix, so the
 * two handles cover separate ranges. Growing stays in the block only while its count is one;
 * otherwise the bytes move to a new block and the old reference is released.
 */
#include "engine/base/bytes.h"

#include <new>

#include "engine/base/alloc.h"

namespace corvale {

BytesBlock* BytesBlock::create(std::size_t cap) noexcept {
  // Limiting cap to half the size range keeps the header added below from wrapping the sum.
  CV_ASSERT(cap <= (SIZE_MAX >> 1), "byte buffer size within range");
  void* p = mem_alloc(sizeof(BytesBlock) + cap, alignof(BytesBlock) < 16 ? 16 : alignof(BytesBlock));
  auto* b = static_cast<BytesBlock*>(p);
  new (&b->refs) std::atomic<std::size_t>(1);
  b->cap = cap;
  return b;
}

void BytesBlock::destroy() noexcept {
  refs.~atomic();
  mem_free(this);
}

Bytes Bytes::copy_from(const void* p, std::size_t n) noexcept {
  Bytes b;
  if (n == 0) return b;
  b.block_ = BytesBlock::create(n);
  std::memcpy(b.block_->data(), p, n);
  b.ptr_ = b.block_->data();
  b.len_ = n;
  return b;
}

Bytes Bytes::concat(std::string_view a, std::string_view b) noexcept {
  Bytes r;
  const std::size_t n = a.size() + b.size();
  if (n == 0) return r;
  r.block_ = BytesBlock::create(n);
  if (!a.empty()) std::memcpy(r.block_->data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(r.block_->data() + a.size(), b.data(), b.size());
  r.ptr_ = r.block_->data();
  r.len_ = n;
  return r;
}

void BytesMut::grow(std::size_t additional) noexcept {
  std::size_t need = len_ + additional;
  // A wrapped sum comes out smaller than len_, so overflow is caught here.
  CV_ASSERT(need >= len_, "byte buffer size within range");
  if (block_ && block_->unique()) {
    // A sole owner may use the whole block: first the room after its bytes, then, by moving its
    // bytes back to the front, the room before them (when that copies less than they occupy).
    unsigned char* base = block_->data();
    std::size_t front = static_cast<std::size_t>(ptr_ - base);
    if (block_->cap - front >= need) {
      cap_ = block_->cap - front;
      return;
    }
    // With cap 100, front 60, len_ 30 and need 50, only 40 bytes lie from ptr_ on, so the 30 bytes
    // move to the front and cap_ becomes 100.
    if (block_->cap >= need && front >= len_) {
      std::memmove(base, ptr_, len_);
      ptr_ = base;
      cap_ = block_->cap;
      return;
    }
  }
  std::size_t cap = 2 * len_;
  if (cap < need) cap = need;
  if (cap < 64) cap = 64;
  BytesBlock* nb = BytesBlock::create(cap);
  if (len_) std::memcpy(nb->data(), ptr_, len_);
  // Released only after the copy, because ptr_ points into this block.
  if (block_) block_->release();
  block_ = nb;
  ptr_ = nb->data();
  cap_ = cap;
}

BytesMut BytesMut::split_to(std::size_t n) noexcept {
  CV_ASSERT(n <= len_, "split within bounds");
  BytesMut front;
  if (n == 0) return front;
  front.block_ = block_;
  // Since 0 < n <= len_, there is a block here.
  block_->retain();
  front.ptr_ = ptr_;
  front.len_ = n;
  front.cap_ = n;
  ptr_ += n;
  len_ -= n;
  cap_ -= n;
  return front;
}

void BytesMut::unsplit(BytesMut&& other) noexcept {
  if (other.len_ == 0) return;
  if (len_ == 0) {
    BytesMut t(static_cast<BytesMut&&>(other));
    swap(t);
    return;
  }
  if (block_ && block_ == other.block_ && ptr_ + len_ == other.ptr_) {
    len_ += other.len_;
    // Lengths 10 and 5 with other.cap_ 50 give 15 + 50 - 5 = 60.
    cap_ = len_ + other.cap_ - other.len_;
    // Drops the second reference, so grow can find the block unique again.
    BytesMut dead(static_cast<BytesMut&&>(other));
    return;
  }
  append(other.ptr_, other.len_);
  BytesMut dead(static_cast<BytesMut&&>(other));
}

Bytes BytesMut::freeze() noexcept { return split_frozen(len_); }

Bytes BytesMut::split_frozen(std::size_t n) noexcept {
  CV_ASSERT(n <= len_, "split within bounds");
  Bytes b;
  if (n == 0) return b;
  b.block_ = block_;
  block_->retain();
  b.ptr_ = ptr_;
  b.len_ = n;
  // The frozen bytes are shared now: this buffer continues after them.
  ptr_ += n;
  len_ -= n;
  cap_ -= n;
  return b;
}

}  // namespace corvale
