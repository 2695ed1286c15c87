/*
 * Counts a declared length down as DATA arrives; dec catches an overrun, is_satisfied a body that
 * stops short.
 */
#include "engine/http2/content_length.h"

namespace corvale::h2 {

bool ContentLength::dec(uint64_t len) noexcept {
  switch (kind_) {
    case Kind::Omitted:
      return true;
    case Kind::Head:
      return len == 0;
    case Kind::Remaining:
      if (len > remaining_) return false;
      remaining_ -= len;
      return true;
  }
  return false;
}

void ContentLength::set(uint64_t value) noexcept {
  // A HEAD answer may declare a length without sending a body.
  if (kind_ == Kind::Head) return;
  kind_ = Kind::Remaining;
  remaining_ = value;
}

}  // namespace corvale::h2
