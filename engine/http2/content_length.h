// The body length a received head declared (RFC 9113 section 8.1.1), tracked while DATA
// arrives, so that the receive path can reject data that runs past it or stops short of it,
// and so that a response to a HEAD request carries no body. A small value held per stream.
#pragma once

#include <cstdint>

namespace corvale::h2 {

class ContentLength {
 public:
  enum class Kind : uint8_t {
    Omitted,    // no length declared: any amount of data is accepted
    Head,       // the stream answers a HEAD request: no data at all is accepted
    Remaining,  // remaining() body bytes are still expected
  };

  // Omitted.
  constexpr ContentLength() noexcept = default;
  static constexpr ContentLength head() noexcept { return ContentLength(Kind::Head, 0); }
  static constexpr ContentLength remaining_of(uint64_t n) noexcept {
    return ContentLength(Kind::Remaining, n);
  }

  // Accounts `len` received bytes. Omitted: true. Head: true only for 0. Remaining(n): false
  // (unchanged) when len > n, else n -= len and true.
  [[nodiscard]] bool dec(uint64_t len) noexcept;
  // Remaining(value), except that Head stays Head.
  void set(uint64_t value) noexcept;

  bool is_head() const noexcept { return kind_ == Kind::Head; }
  // Remaining(n): n = 0; Omitted and Head: true.
  bool is_satisfied() const noexcept { return kind_ != Kind::Remaining || remaining_ == 0; }

  Kind kind() const noexcept { return kind_; }
  // The bytes still expected (Remaining only; 0 otherwise).
  uint64_t remaining() const noexcept { return remaining_; }

  friend bool operator==(const ContentLength&, const ContentLength&) = default;

 private:
  constexpr ContentLength(Kind k, uint64_t n) noexcept : kind_(k), remaining_(n) {}

  Kind kind_ = Kind::Omitted;
  uint64_t remaining_ = 0;
};

}  // namespace corvale::h2
