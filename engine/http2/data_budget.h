// The defence against floods of tiny DATA frames. Flow control bounds payload bytes, not frames:
// a peer that cuts its data into very small or empty frames stays inside every window while this
// side queues one chunk per frame. Each received DATA frame that does not end its stream is
// charged against one connection-wide budget: a frame below the overhead threshold costs the
// overhead it imposes (threshold - len), a larger one earns budget back (len - threshold, up to
// the cap), and empty frames count against a lifetime cap. A refused frame is the connection
// error ENHANCE_YOUR_CALM ("too_many_data_frames"). A small value held by the connection state.
#pragma once

#include <cstdint>
#include <optional>

namespace corvale::h2 {

// A non-final DATA frame shorter than this costs (threshold - len) of the budget.
inline constexpr uint64_t kDataFrameOverheadThreshold = 256;
// The smallest budget derived from a connection window.
inline constexpr uint64_t kDefaultDataFrameBudget = 25600;
// The budget when neither a budget nor a connection window is configured.
inline constexpr uint64_t kFallbackDataFrameBudget = 32767;
// Empty non-final DATA frames accepted over a connection's lifetime.
inline constexpr uint64_t kMaxRecvEmptyDataFrames = 100;

class DataFrameBudget {
 public:
  // The starting budget: `configured` when given; else, with a connection window, the larger of
  // half of it (rounded down) and kDefaultDataFrameBudget; else kFallbackDataFrameBudget.
  static uint64_t resolve(std::optional<uint64_t> configured,
                          std::optional<uint32_t> connection_window) noexcept;

  // available = cap = budget, no empty frames yet.
  explicit constexpr DataFrameBudget(uint64_t budget = kFallbackDataFrameBudget) noexcept
      : available_(budget), cap_(budget) {}

  // Charges one non-final DATA frame of `len` payload bytes and returns the charge (what
  // `release` must give back later; 0 for frames that cost nothing), or none when the frame is
  // refused (ENHANCE_YOUR_CALM). len >= threshold earns len - threshold (saturating at the
  // cap); 1 <= len < threshold costs threshold - len, refused with the budget unchanged when
  // less is available; len = 0 counts an empty frame, refused once 100 came before it (the
  // count keeps rising).
  std::optional<uint64_t> record_data_frame(uint64_t len) noexcept;
  // Gives a charge back: available = min(cap, available + charge), without overflow.
  void release(uint64_t charge) noexcept;

  uint64_t available() const noexcept { return available_; }
  uint64_t cap() const noexcept { return cap_; }
  uint64_t empty_frames() const noexcept { return empty_frames_; }

  friend bool operator==(const DataFrameBudget&, const DataFrameBudget&) = default;

 private:
  uint64_t available_;
  uint64_t cap_;
  uint64_t empty_frames_ = 0;
};

}  // namespace corvale::h2
