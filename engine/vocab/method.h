// HTTP request methods: the nine standard methods, QUERY, and extension tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/bytes.h"

namespace corvale::vocab {

// The first nine are the standard methods, in the order of their shared indices.
enum class MethodKind : uint8_t {
  Get = 0,
  Post = 1,
  Put = 2,
  Delete = 3,
  Head = 4,
  Options = 5,
  Connect = 6,
  Patch = 7,
  Trace = 8,
  Query = 9,
  Extension = 10,
};

inline constexpr std::size_t kStandardMethodCount = 9;
// The texts of GET .. TRACE and QUERY, indexed by MethodKind.
extern const std::string_view kMethodNames[kStandardMethodCount + 1];

// The refusal text of method parsing.
inline constexpr std::string_view kMethodErrorText = "invalid HTTP method";

// A method as a view: the text of an extension method refers to the parsed bytes.
class Method {
 public:
  Method() noexcept = default;  // GET
  explicit Method(MethodKind known) noexcept;  // not for Extension

  // The ten known methods by their exact upper-case text ("get" is an extension method, kept as
  // written); any other non-empty run of tchar bytes is an extension method. None for an empty
  // text or one holding a byte that is not a tchar (refusal text kMethodErrorText).
  static std::optional<Method> parse(std::string_view text) noexcept;

  MethodKind kind() const noexcept { return kind_; }
  // The method's text: the standard name, or the extension token exactly as given.
  std::string_view text() const noexcept { return text_; }
  // Index 0..8 of GET .. TRACE; -1 for QUERY and extension methods.
  int standard_index() const noexcept {
    return static_cast<uint8_t>(kind_) < kStandardMethodCount ? static_cast<int>(kind_) : -1;
  }
  bool is(MethodKind k) const noexcept { return kind_ == k; }

  friend bool operator==(const Method& a, const Method& b) noexcept {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  MethodKind kind_ = MethodKind::Get;
  std::string_view text_ = "GET";
};

// A method that keeps an extension token's bytes alive (known methods refer to static text).
class OwnedMethod {
 public:
  OwnedMethod() noexcept = default;
  // Copies an extension method's text once; no allocation for the ten known methods.
  explicit OwnedMethod(const Method& m) noexcept;
  // Shares `src`, which must hold the text of `m` (a method parsed from a view into `src`).
  OwnedMethod(const Method& m, const Bytes& src) noexcept;

  const Method& method() const noexcept { return method_; }
  MethodKind kind() const noexcept { return method_.kind(); }
  std::string_view text() const noexcept { return method_.text(); }

 private:
  Bytes bytes_;  // the extension token's text; empty for known methods
  Method method_;
};

}  // namespace corvale::vocab
