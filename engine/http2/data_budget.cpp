/*
 * Keeps the DATA frame allowance: record_data_frame takes a charge that is later handed back
 * through release, which also credits what large frames earn.
 */
#include "engine/http2/data_budget.h"

#include <algorithm>

namespace corvale::h2 {

uint64_t DataFrameBudget::resolve(std::optional<uint64_t> configured,
                                  std::optional<uint32_t> connection_window) noexcept {
  if (configured) return *configured;
  if (connection_window) return std::max<uint64_t>(*connection_window / 2, kDefaultDataFrameBudget);
  return kFallbackDataFrameBudget;
}

std::optional<uint64_t> DataFrameBudget::record_data_frame(uint64_t len) noexcept {
  if (len >= kDataFrameOverheadThreshold) {
    release(len - kDataFrameOverheadThreshold);
    return 0;
  }
  if (len > 0) {
    // A 1-byte frame costs 255 and a 255-byte frame 1, so 25600 covers 100 one-byte frames with
    // 100 left.
    uint64_t cost = kDataFrameOverheadThreshold - len;
    if (available_ < cost) return std::nullopt;
    available_ -= cost;
    return cost;
  }
  uint64_t before = empty_frames_;
  // Counts on past the cap without wrapping; a connection cannot live long enough to matter.
  if (empty_frames_ != UINT64_MAX) ++empty_frames_;
  if (before >= kMaxRecvEmptyDataFrames) return std::nullopt;
  return 0;
}

void DataFrameBudget::release(uint64_t charge) noexcept {
  // Compares before adding, so the sum cannot wrap to a small value and shrink the budget.
  uint64_t sum = charge > UINT64_MAX - available_ ? UINT64_MAX : available_ + charge;
  available_ = std::min(cap_, sum);
}

}  // namespace corvale::h2
