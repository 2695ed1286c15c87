#include "engine/http2/frame_events.h"

namespace corvale::h2 {

namespace {

// At most 19 ASCII digits (19 cannot overflow 64 bits); the empty value reads as 0.
std::optional<uint64_t> read_length_value(std::string_view v) noexcept {
  if (v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (unsigned char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

ContentLengthReading read_content_length(const http::HeaderFields& fields) noexcept {
  ContentLengthReading r;
  const uint32_t e = fields.find("content-length");
  if (e == http::HeaderFields::kNone) return r;
  // Every value must agree with the first: a message whose lengths disagree is malformed, and
  // reading only the first would let the peer frame the body one way and the map say another.
  std::optional<uint64_t> first;
  bool seen = false, bad = false;
  fields.for_each_value_of(e, [&](const http::FieldValue& v) {
    std::optional<uint64_t> n = read_length_value(v.view());
    if (!seen) {
      seen = true;
      first = n;
    }
    if (!n || n != first) bad = true;
  });
  if (bad) {
    r.invalid = true;
  } else {
    r.length = first;
  }
  return r;
}

}  // namespace corvale::h2
