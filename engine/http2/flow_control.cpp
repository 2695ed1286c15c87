#include "engine/http2/flow_control.h"

#include <limits>

namespace corvale::h2 {

namespace {

constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kMax = std::numeric_limits<int32_t>::max();

// Stores `v` into `slot` when it fits a signed 32-bit window; false (slot unchanged) otherwise.
bool store_checked(int32_t& slot, int64_t v) {
  if (v < kMin || v > kMax) return false;
  slot = static_cast<int32_t>(v);
  return true;
}

}  // namespace

bool FlowControl::claim_capacity(uint32_t capacity) noexcept {
  return store_checked(available_, int64_t{available_} - int64_t{capacity});
}

bool FlowControl::assign_capacity(uint32_t capacity) noexcept {
  return store_checked(available_, int64_t{available_} + int64_t{capacity});
}

bool FlowControl::inc_window(uint32_t sz) noexcept {
  return store_checked(window_, int64_t{window_} + int64_t{sz});
}

bool FlowControl::dec_send_window(uint32_t sz) noexcept {
  return store_checked(window_, int64_t{window_} - int64_t{sz});
}

bool FlowControl::dec_recv_window(uint32_t sz) noexcept {
  return dec_send_window(sz) && claim_capacity(sz);
}

bool FlowControl::send_data(uint32_t sz) noexcept {
  if (sz == 0) return true;
  if (window_ < 0 || static_cast<uint32_t>(window_) < sz) return false;
  window_ = static_cast<int32_t>(int64_t{window_} - int64_t{sz});
  return claim_capacity(sz);
}

bool FlowControl::adjust(int64_t delta) noexcept {
  // Both sums are formed before either is stored; |delta| beyond 2^32 can never fit.
  if (delta < -(int64_t{1} << 32) || delta > (int64_t{1} << 32)) return false;
  int64_t w = int64_t{window_} + delta;
  int64_t a = int64_t{available_} + delta;
  if (w < kMin || w > kMax || a < kMin || a > kMax) return false;
  window_ = static_cast<int32_t>(w);
  available_ = static_cast<int32_t>(a);
  return true;
}

std::optional<uint32_t> FlowControl::unclaimed_capacity() const noexcept {
  int64_t d = int64_t{available_} - int64_t{window_};
  if (d <= 0 || d < int64_t{window_ / 2}) return std::nullopt;
  // Only a negative window makes d larger than one WINDOW_UPDATE can carry.
  if (d > kMax) d = kMax;
  return static_cast<uint32_t>(d);
}

std::optional<uint32_t> FlowControl::release(uint32_t n) noexcept {
  if (n == 0) return std::nullopt;
  // An overflowing release is dropped, not announced: the peer is never granted what this
  // side did not record.
  (void)assign_capacity(n);
  std::optional<uint32_t> d = unclaimed_capacity();
  if (!d) return std::nullopt;
  // window + d <= available <= kMax, so the increment is always recorded.
  window_ = static_cast<int32_t>(int64_t{window_} + int64_t{*d});
  return d;
}

}  // namespace corvale::h2
