#include "engine/vocab/method.h"

#include "engine/base/invariant.h"
#include "engine/vocab/header_names.h"

namespace corvale::vocab {

const std::string_view kMethodNames[kStandardMethodCount + 1] = {
    "GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "CONNECT", "PATCH", "TRACE", "QUERY",
};

Method::Method(MethodKind known) noexcept : kind_(known) {
  CV_ASSERT(known != MethodKind::Extension, "a known method");
  text_ = kMethodNames[static_cast<uint8_t>(known)];
}

std::optional<Method> Method::parse(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  for (unsigned char c : text)
    if (!is_tchar(c)) return std::nullopt;
  for (uint8_t i = 0; i <= kStandardMethodCount; ++i) {
    if (kMethodNames[i] == text) return Method(static_cast<MethodKind>(i));
  }
  Method m;
  m.kind_ = MethodKind::Extension;
  m.text_ = text;
  return m;
}

OwnedMethod::OwnedMethod(const Method& m) noexcept : method_(m) {
  if (m.kind() != MethodKind::Extension) return;
  bytes_ = Bytes::copy_from(m.text());
  method_ = *Method::parse(bytes_.view());
}

OwnedMethod::OwnedMethod(const Method& m, const Bytes& src) noexcept : method_(m) {
  if (m.kind() != MethodKind::Extension) return;
  bytes_ = src.slice_ref(m.text());
  method_ = *Method::parse(bytes_.view());
}

}  // namespace corvale::vocab
