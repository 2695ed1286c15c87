// The Date header clock: the current time as an IMF-fixdate, rendered at most once per second
// per thread.
//
// Each thread keeps one DateCache, made on the thread's first use and destroyed when the thread
// exits. Everything that writes a Date value (the http_date function, the HTTP/1 response
// encoder, the HTTP/2 response-head builder) reads the calling thread's cache, so all of them
// give byte-identical values within one second on one thread. The cache needs no lock: only its
// own thread touches it.
//
// The clock is a parameter so that tests can drive the second boundaries without sleeping; the
// production callers use system_wall_clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/http1/headers.h"
#include "engine/vocab/fixdate.h"

namespace corvale::http {

// A wall-clock reading: seconds since 1970-01-01T00:00:00Z and the nanoseconds into that second
// (0..999999999, also for times before 1970: -0.25 s is {-1, 750000000}).
struct WallTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  friend bool operator==(WallTime a, WallTime b) noexcept {
    return a.seconds == b.seconds && a.nanos == b.nanos;
  }
  // Strictly later: seconds first, then nanoseconds.
  friend bool operator>(WallTime a, WallTime b) noexcept {
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanos > b.nanos;
  }
};

using WallClock = WallTime (*)() noexcept;

// The system's real-time clock (CLOCK_REALTIME).
WallTime system_wall_clock() noexcept;

// The text of the failure when the clock lies outside 1970-01-01 .. 9999-12-31.
inline constexpr std::string_view kDateOutOfRangeText =
    "system clock is outside the range of HTTP dates (1970 to 9999)";

class DateCache {
 public:
  static constexpr std::size_t kLen = vocab::kImfFixdateLen;

  DateCache() noexcept = default;
  DateCache(const DateCache&) = delete;
  DateCache& operator=(const DateCache&) = delete;

  // Renders `now` unless the cache holds a rendering and `now` is not strictly later than
  // next_update() (a time equal to it is not stale). Returns false, leaving the cache exactly as
  // it was, when `now` is stale but cannot be rendered (before 1970 or after the year 9999).
  [[nodiscard]] bool refresh(WallTime now) noexcept;

  // Whether a rendering is held; text(), value() and next_update() are meaningful only then.
  bool rendered() const noexcept { return len_ == kLen; }
  // The 29 bytes of the last rendering.
  std::string_view text() const noexcept { return std::string_view(text_, len_); }
  // The same bytes as a header value (not sensitive).
  const FieldValue& value() const noexcept { return value_; }
  // The start of the second after the rendered one: the rendering is stale strictly after it.
  WallTime next_update() const noexcept { return next_update_; }

 private:
  char text_[kLen] = {};
  uint8_t len_ = 0;  // fill level of text_: 0 until the first rendering, then 29
  FieldValue value_;
  WallTime next_update_;
};

// The calling thread's cache, created on first use (with nothing rendered yet).
DateCache& thread_date_cache() noexcept;

// Refreshes the calling thread's cache from `clock` and returns a copy of its value (sharing the
// bytes, no allocation). None when the cache is stale and the clock cannot be rendered; the
// cache is then unchanged.
std::optional<FieldValue> current_date_value(WallClock clock = system_wall_clock) noexcept;

// Refreshes the calling thread's cache from `clock` and returns a view of its 29 bytes, valid on
// this thread until its next refresh. None as for current_date_value. For the HTTP/1 response
// encoder, which refreshes when it starts a head and copies the bytes into the head later.
std::optional<std::string_view> refresh_date_text(WallClock clock = system_wall_clock) noexcept;

}  // namespace corvale::http
