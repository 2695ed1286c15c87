// HTTP status codes and their canonical reason phrases.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvale::vocab {

// The refusal text for a number outside 100..999.
inline constexpr std::string_view kStatusErrorText = "invalid status code";

class StatusCode {
 public:
  // A code of 100..999; none outside that range.
  static std::optional<StatusCode> from_u16(uint16_t code) noexcept;
  // Exactly three ASCII digits giving 100..999; none otherwise.
  static std::optional<StatusCode> parse(std::string_view digits) noexcept;

  uint16_t code() const noexcept { return code_; }
  // The registered reason phrase ("Not Found" for 404), or none for an unregistered code.
  std::optional<std::string_view> canonical_reason() const noexcept;
  // The three decimal digits of the code.
  void digits(char out[3]) const noexcept;

  friend bool operator==(StatusCode a, StatusCode b) noexcept { return a.code_ == b.code_; }

 private:
  explicit StatusCode(uint16_t c) noexcept : code_(c) {}
  uint16_t code_;
};

// The registered reason phrase of `code` (any number), or none.
std::optional<std::string_view> canonical_reason(uint16_t code) noexcept;

}  // namespace corvale::vocab
