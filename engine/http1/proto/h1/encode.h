// The body framing of the message in flight (the encoder kept by the codec once a head has been
// written) and the body-encoding operations.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/base/alloc.h"
#include "engine/http1/headers.h"

namespace corvale::h1 {

struct Encoder {
  enum class Kind : uint8_t { Length, CloseDelimited, Chunked };

  Kind kind = Kind::Length;
  // Length only: bytes the declared Content-Length still allows; 0 when the body is complete or
  // the message has none.
  uint64_t remaining = 0;
  // Chunked only: the names the message's own Trailer field declared (lower case, repeats
  // possible); absent when it declared none.
  std::optional<Vec<http::FieldName>> allowed_trailers;
  // The connection closes after this message (the response encoder's verdict; false for
  // requests).
  bool is_last = false;

  static Encoder length(uint64_t n) noexcept {
    Encoder e;
    e.remaining = n;
    return e;
  }
  static Encoder close_delimited() noexcept {
    Encoder e;
    e.kind = Kind::CloseDelimited;
    return e;
  }
  static Encoder chunked(std::optional<Vec<http::FieldName>> allowed = std::nullopt) noexcept {
    Encoder e;
    e.kind = Kind::Chunked;
    e.allowed_trailers = static_cast<std::optional<Vec<http::FieldName>>&&>(allowed);
    return e;
  }

  // The body is at its end: a Length encoder with nothing remaining.
  bool is_eof() const noexcept { return kind == Kind::Length && remaining == 0; }
};

}  // namespace corvale::h1
