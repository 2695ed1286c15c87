/*
 * Reads framing-related header values by splitting them at commas and comparing or parsing the
 * trimmed elements. A lookup finds the field's entry, its values are visited in insertion order,
 * and the list rules check that a value is visible text before an ElementWalker splits it.
 * TrailerNames runs the same steps lazily, keeping its place between calls. Elements are views
 * into the stored values, so the header map must outlive them.
 */
#include "engine/http1/header_rules.h"

#include <cstring>

#include "engine/base/swar.h"
#include "engine/vocab/header_names.h"

namespace corvale::h1 {

namespace {

inline bool visible_byte(unsigned char c) noexcept { return c == '\t' || (c >= 0x20 && c < 0x7f); }

inline bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// Any byte of the word that might not be visible: a high bit, a byte below 0x20 (TAB included,
// which the byte rule then admits), or 0x7F. The zero-byte trick never misses a match, so a word
// with nothing flagged is visible text; a flagged word is settled byte by byte.
inline bool word_suspect(uint64_t w) noexcept {
  return ((w & swar::kHigh) | swar::any_below(w, 0x20) | swar::any_equal(w, 0x7F)) != 0;
}

// Walks the values of one entry in insertion order.
template <class F>
bool any_value_of(const http::HeaderFields& h, uint32_t e, F&& f) noexcept {
  const auto& en = h.entries()[e];
  if (f(en.value.view())) return true;
  for (uint32_t x = en.extra_head; x != http::HeaderFields::kNone; x = h.extra(x).next)
    if (f(h.extra(x).value.view())) return true;
  return false;
}

}  // namespace

bool is_visible_text(std::string_view value) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(value.data());
  std::size_t n = value.size();
  std::size_t i = 0;
  // Whole 8-byte words go first and the tail loop takes the rest: 19 bytes make two words and 3
  // single bytes. memcpy is used because the text may start at an unaligned address.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A flagged word is not yet a failure, since a TAB also flags it; if all 8 bytes pass, the
    // scan goes on with the next word.
    if (__builtin_expect(word_suspect(w), 0)) {
      for (std::size_t j = i; j < i + 8; ++j)
        if (!visible_byte(p[j])) return false;
    }
  }
  for (; i < n; ++i)
    if (!visible_byte(p[i])) return false;
  return true;
}

std::optional<std::string_view> ElementWalker::next() noexcept {
  if (done_) return std::nullopt;
  std::string_view el;
  std::size_t comma = rest_.find(',');
  if (comma == std::string_view::npos) {
    el = rest_;
    rest_ = std::string_view();
    // The end is marked only when no comma is left, not when rest_ is empty. So "chunked," yields
    // "chunked" and then an empty element, and an empty value still yields one element.
    done_ = true;
  } else {
    el = rest_.substr(0, comma);
    rest_.remove_prefix(comma + 1);
  }
  while (!el.empty() && is_blank(el.front())) el.remove_prefix(1);
  while (!el.empty() && is_blank(el.back())) el.remove_suffix(1);
  return el;
}

bool token_eq(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (vocab::to_lower(static_cast<unsigned char>(a[i])) !=
        vocab::to_lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool connection_has_token(std::string_view value, std::string_view token) noexcept {
  if (!is_visible_text(value)) return false;
  ElementWalker w(value);
  while (auto el = w.next())
    if (token_eq(*el, token)) return true;
  return false;
}

bool field_has_token(const http::HeaderFields& headers, std::string_view lower_name,
                     std::string_view token) noexcept {
  uint32_t e = headers.find(lower_name);
  if (e == http::HeaderFields::kNone) return false;
  return any_value_of(headers, e,
                      [&](std::string_view v) { return connection_has_token(v, token); });
}

bool connection_any_close(const http::HeaderFields& headers) noexcept {
  return field_has_token(headers, "connection", "close");
}

bool value_ends_in_chunked(std::string_view value) noexcept {
  if (!is_visible_text(value)) return false;
  std::size_t comma = value.rfind(',');
  ElementWalker w(comma == std::string_view::npos ? value : value.substr(comma + 1));
  // The part after the last comma holds exactly one element, and a fresh walker yields at least
  // one, so the result can be dereferenced without a test.
  return token_eq(*w.next(), "chunked");
}

bool is_transfer_encoding_chunked(const http::HeaderFields& headers) noexcept {
  uint32_t e = headers.find("transfer-encoding");
  if (e == http::HeaderFields::kNone) return false;
  const auto& en = headers.entries()[e];
  // extra_tail names the newest further value; when there is none, the inline value is also the
  // last.
  const http::FieldValue& last =
      en.extra_tail == http::HeaderFields::kNone ? en.value : headers.extra(en.extra_tail).value;
  return value_ends_in_chunked(last.view());
}

std::optional<uint64_t> parse_content_length_value(std::string_view value) noexcept {
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char ch : value) {
    // The subtraction is unsigned, so bytes below '0' wrap to a huge number and the single test d
    // > 9 rejects both sides of the digit range.
    unsigned d = static_cast<unsigned char>(ch) - unsigned('0');
    if (d > 9) return std::nullopt;
    // Both steps are checked because either can overflow. For 18446744073709551616 the
    // multiplication still fits, giving 18446744073709551610, and adding 6 overflows; a last digit
    // of 5 would just fit.
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) || __builtin_add_overflow(n, d, &n))
      return std::nullopt;
  }
  return n;
}

std::optional<uint64_t> parse_content_length(const http::HeaderFields& headers) noexcept {
  uint32_t e = headers.find("content-length");
  if (e == http::HeaderFields::kNone) return std::nullopt;
  std::optional<uint64_t> agreed;
  // Here true means reject and ends the walk. agreed is shared by all values, so "5, 5" followed
  // by a second value "5" gives 5, while "5, 6" or "5," gives none.
  bool bad = any_value_of(headers, e, [&](std::string_view v) {
    if (!is_visible_text(v)) return true;
    ElementWalker w(v);
    while (auto el = w.next()) {
      auto n = parse_content_length_value(*el);
      if (!n || (agreed && *agreed != *n)) return true;
      agreed = n;
    }
    return false;
  });
  if (bad) return std::nullopt;
  return agreed;
}

TrailerNames::TrailerNames(const http::HeaderFields& headers, std::string_view lower_name) noexcept
    : headers_(&headers), entry_(headers.find(lower_name)) {}

TrailerNames::TrailerNames(const http::FieldValue& value) noexcept : single_(&value) {}

// started_ separates the first value from the further ones. extra_ is advanced as a value is
// taken, so it already names the following one. An absent field leaves entry_ at kNone and ends at
// once.
bool TrailerNames::next_value() noexcept {
  const http::FieldValue* v = nullptr;
  if (!headers_) {
    if (!started_) v = single_;
  } else if (entry_ != http::HeaderFields::kNone) {
    const auto& en = headers_->entries()[entry_];
    if (!started_) {
      v = &en.value;
      extra_ = en.extra_head;
    } else if (extra_ != http::HeaderFields::kNone) {
      const auto& x = headers_->extra(extra_);
      v = &x.value;
      extra_ = x.next;
    }
  }
  started_ = true;
  if (!v) return false;
  current_ = v;
  // A value that is not visible text announces nothing.
  elements_ = is_visible_text(v->view()) ? ElementWalker(v->view()) : ElementWalker::exhausted();
  return true;
}

// Drains the current value before moving on, skipping elements that do not parse as names. At the
// end the walker stays exhausted, so calling again gives none again.
std::optional<http::FieldName> TrailerNames::next() noexcept {
  for (;;) {
    if (current_) {
      while (auto el = elements_.next()) {
        // The element is a view into current_->bytes, which is passed along so the name can share
        // that storage.
        if (auto name = http::FieldName::parse_shared(current_->bytes, *el)) return name;
      }
    }
    if (!next_value()) return std::nullopt;
  }
}

const http::FieldValue& chunked_value() noexcept {
  // Built on the first call and kept for the rest of the program, so callers may hold the
  // reference.
  static const http::FieldValue v(Bytes::from_static("chunked"));
  return v;
}

}  // namespace corvale::h1
