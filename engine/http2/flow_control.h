// The window counters of HTTP/2 flow control (RFC 9113 sections 5.2 and 6.9) for one direction
// of one stream or of the whole connection, and the release threshold rule that decides when
// receive capacity given back by the application is announced with a WINDOW_UPDATE.
//
// Both counters are signed 32-bit values. Every operation computes in 64 bits and checks the
// result against the signed 32-bit range: an operation that would leave it fails (the HTTP/2
// error FLOW_CONTROL_ERROR, reported as `false`) and leaves the counter unchanged. Where an
// operation has two steps, a failure of the second leaves the first applied.
#pragma once

#include <cstdint>
#include <optional>

namespace corvale::h2 {

// Largest flow-control window (RFC 9113 section 6.9.1): 2^31 - 1.
inline constexpr int32_t kMaxWindow = 2147483647;

class FlowControl {
 public:
  // window 0, available 0.
  constexpr FlowControl() noexcept = default;
  constexpr FlowControl(int32_t window, int32_t available) noexcept
      : window_(window), available_(available) {}

  // available -= capacity.
  [[nodiscard]] bool claim_capacity(uint32_t capacity) noexcept;
  // available += capacity.
  [[nodiscard]] bool assign_capacity(uint32_t capacity) noexcept;
  // window += sz.
  [[nodiscard]] bool inc_window(uint32_t sz) noexcept;
  // window -= sz (a send window may go negative).
  [[nodiscard]] bool dec_send_window(uint32_t sz) noexcept;
  // window -= sz, then available -= sz.
  [[nodiscard]] bool dec_recv_window(uint32_t sz) noexcept;
  // `sz` bytes of data leave (send direction) or are consumed (receive direction). 0 changes
  // nothing; a negative window or one smaller than sz fails with nothing changed; otherwise
  // window -= sz (cannot fail), then available -= sz.
  [[nodiscard]] bool send_data(uint32_t sz) noexcept;
  // Moves window and available together by `delta` (a change of SETTINGS_INITIAL_WINDOW_SIZE).
  // Fails, changing neither, when either result would leave the signed 32-bit range.
  [[nodiscard]] bool adjust(int64_t delta) noexcept;

  // The release threshold rule, for a receive direction: `n` released bytes are added to
  // available (an addition that would overflow leaves available as it was and the rule goes
  // on); then, when d = available - window is positive and at least window / 2 (signed,
  // truncating), the window grows by d and d is returned: the caller queues a WINDOW_UPDATE
  // with that increment (stream 0 for the connection). Nothing is returned when nothing is to
  // be announced yet (n = 0 included).
  //
  // The increment returned has always been added to the window, so this side's record and the
  // peer's view stay equal, and neither can pass kMaxWindow. An increment never exceeds
  // kMaxWindow (the largest a WINDOW_UPDATE carries): when d is larger (a receive window driven
  // negative by a SETTINGS change), kMaxWindow is announced and the rest waits for a later
  // release.
  std::optional<uint32_t> release(uint32_t n) noexcept;

  // The announcement `release` would make now, without changing anything: d = available -
  // window when it is positive and at least window / 2, capped at kMaxWindow.
  std::optional<uint32_t> unclaimed_capacity() const noexcept;

  // The window, negative values reported as 0.
  uint32_t window_size() const noexcept { return window_ < 0 ? 0u : static_cast<uint32_t>(window_); }
  // The window as stored (negative after a SETTINGS change shrank a send window).
  int32_t window() const noexcept { return window_; }
  int32_t available() const noexcept { return available_; }
  // window >= 0 and available < window.
  bool has_unavailable() const noexcept { return window_ >= 0 && available_ < window_; }

  friend bool operator==(const FlowControl&, const FlowControl&) = default;

 private:
  int32_t window_ = 0;
  int32_t available_ = 0;
};

}  // namespace corvale::h2
