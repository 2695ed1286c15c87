#include "engine/http1/date.h"

#include <time.h>

#include <cstring>

namespace corvale::http {

WallTime system_wall_clock() noexcept {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

bool DateCache::refresh(WallTime now) noexcept {
  if (rendered() && !(now > next_update_)) return true;
  // Render into a scratch buffer first so that a refusal leaves the cache untouched.
  char buf[kLen];
  if (!vocab::format_imf_fixdate(now.seconds, buf)) return false;
  std::memcpy(text_, buf, kLen);
  len_ = kLen;
  value_ = FieldValue(Bytes::copy_from(text_, kLen), false);
  next_update_ = WallTime{now.seconds + 1, 0};
  return true;
}

DateCache& thread_date_cache() noexcept {
  // Destroyed at thread exit, which releases the value's bytes.
  thread_local DateCache cache;
  return cache;
}

std::optional<FieldValue> current_date_value(WallClock clock) noexcept {
  DateCache& c = thread_date_cache();
  if (!c.refresh(clock())) return std::nullopt;
  return c.value();
}

std::optional<std::string_view> refresh_date_text(WallClock clock) noexcept {
  DateCache& c = thread_date_cache();
  if (!c.refresh(clock())) return std::nullopt;
  return c.text();
}

}  // namespace corvale::http
