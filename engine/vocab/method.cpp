#include "engine/vocab/method.h"

#include <cstring>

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

namespace {

// The known method `text` spells exactly, found by its length and then whole-text compares (of
// a constant size, so each is a word compare or two).
std::optional<MethodKind> known_method(std::string_view text) noexcept {
  auto is = [&](std::string_view name) { return std::memcmp(text.data(), name.data(), name.size()) == 0; };
  switch (text.size()) {
    case 3:
      if (is("GET")) return MethodKind::Get;
      if (is("PUT")) return MethodKind::Put;
      break;
    case 4:
      if (is("POST")) return MethodKind::Post;
      if (is("HEAD")) return MethodKind::Head;
      break;
    case 5:
      if (is("PATCH")) return MethodKind::Patch;
      if (is("TRACE")) return MethodKind::Trace;
      if (is("QUERY")) return MethodKind::Query;
      break;
    case 6:
      if (is("DELETE")) return MethodKind::Delete;
      break;
    case 7:
      if (is("OPTIONS")) return MethodKind::Options;
      if (is("CONNECT")) return MethodKind::Connect;
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Method> Method::parse(std::string_view text) noexcept {
  // A known method is a token, so finding one first spares its bytes the check below.
  if (std::optional<MethodKind> k = known_method(text)) return Method(*k);
  if (text.empty()) return std::nullopt;
  for (unsigned char c : text)
    if (!is_tchar(c)) return std::nullopt;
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
