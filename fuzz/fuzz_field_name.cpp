// Fuzzes header-name construction against a byte-by-byte reference.
//
// Checked for every input (taken as one name): parse, parse_shared and lower_field_name accept
// exactly the names of 1 to 65535 token characters; they give the name in lower case; the
// standard index is that of a plain search of the table, and a standard name shares the table's
// text; parse_shared shares the input exactly when the name is no standard one and was already in
// lower case; parse_received gives the same name, and the copy its memo hands out on a repeat
// never shares the input; a map that files the name finds it again by its lower-case text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/bytes.h"
#include "engine/http1/headers.h"
#include "engine/vocab/header_names.h"
#include "fuzz/fuzz_check.h"

using namespace corvale;
using namespace corvale::http;

namespace {

std::optional<std::string> reference_lower(std::string_view raw) {
  static constexpr std::string_view kPunct = "!#$%&'*+-.^_`|~";
  if (raw.empty() || raw.size() > FieldName::kMaxLen) return std::nullopt;
  std::string out;
  for (char c : raw) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && (c == '\0' || kPunct.find(c) == std::string_view::npos))
      return std::nullopt;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

int reference_standard(std::string_view lower) {
  for (std::size_t i = 0; i < vocab::kStandardHeaderCount; ++i)
    if (vocab::kStandardHeaders[i] == lower) return static_cast<int>(i);
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Bytes src = Bytes::copy_from(data, size);
  const std::string_view raw = src.view();
  const std::optional<std::string> want = reference_lower(raw);

  std::string out(raw.size(), '\0');
  FUZZ_CHECK(lower_field_name(raw, out.data()) == want.has_value());
  if (want) FUZZ_CHECK(out == *want);
  if (!raw.empty())
    FUZZ_CHECK(vocab::standard_header_index(raw) == reference_standard(raw));

  // 0: parse, 1: parse_shared, 2 and 3: parse_received twice (the second from its memo).
  for (int way = 0; way < 4; ++way) {
    const bool shared = way > 0;
    std::optional<FieldName> n = way == 0   ? FieldName::parse(raw)
                                 : way == 1 ? FieldName::parse_shared(src, raw)
                                            : FieldName::parse_received(FieldName::received_names(), src, raw);
    FUZZ_CHECK(n.has_value() == want.has_value());
    if (!want) continue;
    FUZZ_CHECK(n->view() == *want);
    const int idx = reference_standard(*want);
    FUZZ_CHECK(n->standard_index() == idx);
    const char* at = n->view().data();
    if (idx >= 0) FUZZ_CHECK(at == vocab::kStandardHeaders[idx].data());
    else if (way >= 2)
      FUZZ_CHECK(at != raw.data() ||
                 ((way == 2 || raw.size() > FieldName::kMemoMaxLen) && *want == raw));
    else FUZZ_CHECK((at == raw.data()) == (shared && *want == raw));
    HeaderFields f;
    FUZZ_CHECK(f.append(*n, FieldValue()));
    FUZZ_CHECK(f.find(*want) == 0);
  }
  return 0;
}
